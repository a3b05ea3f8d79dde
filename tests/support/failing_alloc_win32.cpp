// The Windows half of the failing allocator.  No --wrap here: the archives
// a suite links are copies whose references to malloc and its kin name the
// wrappers (tests/CMakeLists.txt), while this file, the portable part, the
// C++ run time and emulated TLS call the run time's own functions, so
// that only our own code is counted, as on Linux.  Call sites are the
// return addresses that RtlCaptureStackBackTrace gives (64-bit only).
#include <windows.h>
#include <malloc.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "failing_alloc_system.h"

extern "C" {
void* __real_malloc(size_t n) { return std::malloc(n); }
void* __real_calloc(size_t n, size_t size) { return std::calloc(n, size); }
void* __real_realloc(void* p, size_t n) { return std::realloc(p, n); }
char* __real_strdup(const char* s) { return _strdup(s); }
void __real_free(void* p) { std::free(p); }

// The bounds of the allocator's code: the linker puts ".text$..._a" before
// and ".text$..._c" after the ".text$..._b" of ZUL_ALLOC_TEXT.
__attribute__((section(".text$zul_failing_alloc_a"), noinline, used)) void zul_failing_alloc_begin() {}
__attribute__((section(".text$zul_failing_alloc_c"), noinline, used)) void zul_failing_alloc_end() {}
}

namespace zul::test::alloc::system {
namespace {

// The program's image: where it lies and where its file says it lies (the
// addresses addr2line knows).
uintptr_t g_base = 0;
uintptr_t g_size = 0;
uintptr_t g_preferred = 0;

bool in_allocator(uintptr_t a) {
  return a >= reinterpret_cast<uintptr_t>(&zul_failing_alloc_begin) &&
         a < reinterpret_cast<uintptr_t>(&zul_failing_alloc_end);
}

// Learns the image's place and runs the unwinder once before any window
// opens.
struct Warmup {
  Warmup() {
    g_base = reinterpret_cast<uintptr_t>(::GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(g_base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(g_base + dos->e_lfanew);
    g_size = nt->OptionalHeader.SizeOfImage;
    g_preferred = nt->OptionalHeader.ImageBase;
    void* frames[4];
    ::RtlCaptureStackBackTrace(0, 4, frames, nullptr);
  }
} g_warmup;

}  // namespace

void* aligned_block(size_t n, size_t alignment) {
  const size_t a = alignment < sizeof(void*) ? sizeof(void*) : alignment;
  return _aligned_malloc(n != 0 ? n : 1, a);
}

void free_aligned_block(void* p) { _aligned_free(p); }

// The frames above the allocator that lie in the program's image.  The C++
// run time is linked into it here, so frames of std::string and the like
// are recorded too; they have no line table and are passed over when
// described.
ZUL_ALLOC_TEXT void find_frames(Frames& out) {
#if defined(__i386__)
  // 32-bit code walks the stack by frame pointers, which optimised code
  // does not keep: no sites there.
  for (uintptr_t& f : out) f = 0;
  return;
#endif
  void* frames[32];
  const int n = ::RtlCaptureStackBackTrace(0, 32, frames, nullptr);
  int k = 0;
  for (int i = 0; i < n && k < kFrames; ++i) {
    const auto a = reinterpret_cast<uintptr_t>(frames[i]);
    if (!in_allocator(a) && a >= g_base && a - g_base < g_size) out[k++] = a;
  }
  for (; k < kFrames; ++k) out[k] = 0;
}

// The addresses as the program's file has them, for addr2line to be run on
// it by hand (ZUL_FAULTS_SITES=1 lists them): run from inside the program,
// under wine, the Linux process it starts leaves handles behind, which the
// suites count.
std::string site_lines(const std::vector<uintptr_t>& return_addresses) {
  std::string text;
  char line[64];
  for (uintptr_t r : return_addresses) {
    if (r == 0)
      std::snprintf(line, sizeof line, "?? ??:0\n");
    else  // a return address: the call itself is the byte before
      std::snprintf(line, sizeof line, "0x%" PRIxPTR " in the program\n", r - g_base + g_preferred - 1);
    text += line;
  }
  return text;
}

}  // namespace zul::test::alloc::system
