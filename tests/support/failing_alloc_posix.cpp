// The POSIX half of the failing allocator: the real calls come from the
// linker (--wrap), call sites from the unwinder and addr2line.
#include <execinfo.h>
#include <link.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "failing_alloc_system.h"

extern "C" char __start_zul_failing_alloc[];
extern "C" char __stop_zul_failing_alloc[];

namespace zul::test::alloc::system {
namespace {

struct Range {
  uintptr_t begin, end;
};
Range g_exe_text[8];
size_t g_exe_ranges = 0;
uintptr_t g_exe_base = 0;

int note_exe(dl_phdr_info* info, size_t, void*) {
  // The first object listed is the program itself.
  g_exe_base = info->dlpi_addr;
  for (int i = 0; i < info->dlpi_phnum && g_exe_ranges < 8; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0)
      g_exe_text[g_exe_ranges++] = {info->dlpi_addr + ph.p_vaddr,
                                    info->dlpi_addr + ph.p_vaddr + ph.p_memsz};
  }
  return 1;
}

bool in_exe(uintptr_t a) {
  for (size_t i = 0; i < g_exe_ranges; ++i)
    if (a >= g_exe_text[i].begin && a < g_exe_text[i].end) return true;
  return false;
}

bool in_allocator(uintptr_t a) {
  return a >= uintptr_t(__start_zul_failing_alloc) && a < uintptr_t(__stop_zul_failing_alloc);
}

// Loads the unwinder and learns where the program's code lies before any
// window opens, so that neither happens inside one.
struct Warmup {
  Warmup() {
    dl_iterate_phdr(note_exe, nullptr);
    void* frames[4];
    backtrace(frames, 4);
  }
} g_warmup;

}  // namespace

void* aligned_block(size_t n, size_t alignment) {
  const size_t a = alignment < sizeof(void*) ? sizeof(void*) : alignment;
  void* p = nullptr;
  if (posix_memalign(&p, a, n != 0 ? n : 1) != 0) return nullptr;
  return p;
}

void free_aligned_block(void* p) { __real_free(p); }

// The frames above the allocator that lie in the program's own code
// (frames inside libstdc++, e.g. of std::string, are passed over).
ZUL_ALLOC_TEXT void find_frames(Frames& out) {
  void* frames[32];
  const int n = backtrace(frames, 32);
  int k = 0;
  for (int i = 0; i < n && k < kFrames; ++i) {
    const auto a = reinterpret_cast<uintptr_t>(frames[i]);
    if (!in_allocator(a) && in_exe(a)) out[k++] = a;
  }
  for (; k < kFrames; ++k) out[k] = 0;
}

std::string site_lines(const std::vector<uintptr_t>& return_addresses) {
  char name[64];
  std::snprintf(name, sizeof name, "/tmp/zul-alloc-sites-%d", int(getpid()));
  FILE* list = std::fopen(name, "w");
  if (list == nullptr) return {};
  for (uintptr_t r : return_addresses) {
    // A return address: the call itself is the byte before.
    const uintptr_t a = r != 0 ? r - g_exe_base - 1 : 0;
    std::fprintf(list, "0x%lx\n", static_cast<unsigned long>(a));
  }
  std::fclose(list);
  const std::string command = "addr2line -f -C -i -p -e /proc/" + std::to_string(getpid()) +
                              "/exe < " + name + " 2>/dev/null";
  std::string text;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    pclose(p);
  }
  std::remove(name);
  return text;
}

}  // namespace zul::test::alloc::system
