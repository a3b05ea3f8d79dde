// The failing allocator of the allocation-failure tests.  A test binary
// that links zul_failing_alloc has the global operator new and delete
// replaced and the calls of malloc, calloc, realloc, strdup and free made
// by our own code (the project's static libraries and the suite's own
// objects) sent to the wrappers here, so that every allocation of ours is
// seen and can be made to fail: on POSIX through the linker's --wrap, on
// Windows through copies of those archives whose references name the
// wrappers (tests/CMakeLists.txt).  Allocations made inside the C and C++
// run times, zlib and OpenSSL do not pass through the wrappers.
//
// Only the thread that called arm() counts and fails, so loopback peers on
// other threads run undisturbed.  Blocks allocated in an armed window are
// tracked until they are freed, on whatever thread that happens; the
// bookkeeping lives in fixed tables and never allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zul::test::alloc {

// Opens a window on the calling thread: allocation calls are counted; call
// FAIL_AT (1-based) fails, and with PERSISTENT every later call too
// (FAIL_AT 0: none fails).  Forgets the blocks tracked so far.  With
// RECORD_SITES the code location of every call is noted (slow).
void arm(uint64_t fail_at, bool persistent, bool record_sites = false);
// Closes the window; gives the number of calls counted in it.
uint64_t disarm();
// Calls that were made to fail in the last window; and of them, those
// made by our own code (not inside OpenSSL).
uint64_t failures();
uint64_t failures_outside_openssl();

// Counts, fails and tracks the allocations that OpenSSL makes on the armed
// thread as well (through CRYPTO_set_mem_functions).  Must run before
// OpenSSL allocates anything, i.e. from a static constructor; false when
// OpenSSL refused.
bool include_openssl();
// Calls of the last window that came from inside OpenSSL.
uint64_t openssl_calls();
// Whether call CALL (1-based) of the last recording window came from
// inside OpenSSL.
bool from_openssl(uint64_t call);

// Blocks allocated in the last window that have not been freed since,
// not counting those OpenSSL made for itself (it keeps some, e.g. the
// thread's error queue, between calls).
size_t live_blocks();
struct Block {
  size_t size;
  uint64_t call;  // 1-based index of the allocation call in its window
};
// Copies at most MAX of the live blocks into OUT; gives how many it copied.
size_t live_block_list(Block* out, size_t max);
// Stops tracking the live blocks (after they were reported).
void forget_live_blocks();

// Where each call of the last recording window came from, as "function at
// file:line" of our own code (through addr2line), in call order; and the
// number of distinct places among them.  Both allocate: call them with no
// window open.  Sites are recorded on POSIX only: on Windows every call
// gets one text saying so (and from_openssl still holds).
std::vector<std::string> call_sites();
size_t distinct_sites();

// A window for the scope of a test step: allocation call FIRST_REFUSED
// (1-based) of the calling thread is refused, and every later one too
// unless ONLY_THAT_ONE; everything is allowed again when the scope ends.
class Refusing {
 public:
  explicit Refusing(uint64_t first_refused, bool only_that_one = false) {
    arm(first_refused, !only_that_one);
  }
  Refusing(const Refusing&) = delete;
  Refusing& operator=(const Refusing&) = delete;
  ~Refusing() { disarm(); }
  // Calls refused so far in the window.
  uint64_t refused() const { return failures(); }
};

}  // namespace zul::test::alloc
