// Guard pages by VirtualAlloc and VirtualProtect.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <stdexcept>

#include "support/guarded_text.h"

namespace zul::test {

size_t page_size() {
  SYSTEM_INFO info;
  ::GetSystemInfo(&info);
  return info.dwPageSize;
}

char* map_guarded_pages(size_t pages) {
  const size_t page = page_size();
  // Reserved and committed in one call: pages that are only reserved would fault on the first
  // write to them.
  void* map = ::VirtualAlloc(nullptr, pages * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (map == nullptr) throw std::runtime_error("VirtualAlloc");
  char* base = static_cast<char*>(map);
  // VirtualProtect fails when it has nowhere to store the old protection, so this is passed though
  // its value is not used.
  DWORD previous = 0;
  if (!::VirtualProtect(base + (pages - 1) * page, page, PAGE_NOACCESS, &previous)) {
    ::VirtualFree(map, 0, MEM_RELEASE);
    throw std::runtime_error("VirtualProtect");
  }
  return base;
}

// MEM_RELEASE gives back the whole reservation and demands a size of 0 and the exact address
// VirtualAlloc returned.
void unmap_guarded_pages(char* base, size_t /*pages*/) { ::VirtualFree(base, 0, MEM_RELEASE); }

}  // namespace zul::test
