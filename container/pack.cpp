// Written as its subsystem is built.
