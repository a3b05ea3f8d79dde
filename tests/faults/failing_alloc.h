// A failing allocator for the allocation-failure tests.  The test binary is
// linked with --wrap=malloc,calloc,realloc,strdup,free and replaces the
// global operator new, so every allocation made by our code is counted and
// can be made to fail.  Only the thread that called arm() is affected, so
// loopback peers on other threads run undisturbed.  Nothing here allocates.
#pragma once

#include <cstdint>

namespace zul::test::alloc {

// Starts counting on the calling thread; call I (1-based) fails, and with
// PERSISTENT every later call fails too.  I = 0 counts without failing.
void arm(uint64_t fail_at, bool persistent);
// Stops counting and failing; gives the number of calls counted.
uint64_t disarm();
// Blocks allocated through the wrapped functions minus blocks freed, on
// the armed thread, since arm().
int64_t live_blocks();
// Calls that were made to fail since arm().
uint64_t failures();

}  // namespace zul::test::alloc
