// replaced as the subsystem is written
