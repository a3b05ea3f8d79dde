// Guard pages by mmap and mprotect.
#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>

#include "support/guarded_text.h"

namespace zul::test {

size_t page_size() { return size_t(::sysconf(_SC_PAGESIZE)); }

char* map_guarded_pages(size_t pages) {
  const size_t page = page_size();
  void* map = ::mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) throw std::runtime_error("mmap");
  char* base = static_cast<char*>(map);
  // With 3 pages of 4096 bytes the closed page starts at base + 8192, so data that ends there
  // faults one byte further on.
  if (::mprotect(base + (pages - 1) * page, page, PROT_NONE) != 0) {
    ::munmap(map, pages * page);
    throw std::runtime_error("mprotect");
  }
  return base;
}

// PAGES must be the count given to map_guarded_pages, the closed page included, or part of the
// range stays mapped.
void unmap_guarded_pages(char* base, size_t pages) { ::munmap(base, pages * page_size()); }

}  // namespace zul::test
