// What the failing allocator (failing_alloc.cpp) needs of the system, one
// half per platform: the real allocation calls behind the wrappers,
// aligned blocks, and where an allocation call came from.
//
// POSIX (failing_alloc_posix.cpp): the test is linked with
// --wrap=malloc,..., so the linker gives the real calls as __real_malloc
// and so on.  Windows (failing_alloc_win32.cpp): the project's own
// archives and the suite's objects are copies whose references to malloc
// and its kin are renamed to the wrappers (tests/CMakeLists.txt), so the
// real calls are the run time's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" {
void* __real_malloc(size_t);
void* __real_calloc(size_t, size_t);
void* __real_realloc(void*, size_t);
char* __real_strdup(const char*);
void __real_free(void*);
}

// Every function that allocates on behalf of a caller carries this, so
// that the site of a call can be found by walking up the stack until it
// leaves them: they share one section (on ELF the linker gives its
// bounds; on PE the linker sorts the ".text$" parts by name, so markers
// before and after bound it).
#if defined(_WIN32)
#define ZUL_ALLOC_TEXT __attribute__((section(".text$zul_failing_alloc_b"), noinline))
#else
#define ZUL_ALLOC_TEXT __attribute__((section("zul_failing_alloc"), noinline))
#endif

namespace zul::test::alloc::system {

// A block of N bytes (at least one) aligned to ALIGNMENT, and its release.
void* aligned_block(size_t n, size_t alignment);
void free_aligned_block(void* p);

// The innermost frames in the program's own code of one allocation call
// (return addresses; 0 past the last).
constexpr int kFrames = 6;
using Frames = uintptr_t[kFrames];
void find_frames(Frames& out);
// What "addr2line -f -C -i -p" says of the program's RETURN_ADDRESSES (0
// for none), one call each, in order ("" when it cannot be run); on
// Windows the addresses in the program's file instead.  Allocates: call it
// with no window open.
std::string site_lines(const std::vector<uintptr_t>& return_addresses);

}  // namespace zul::test::alloc::system
