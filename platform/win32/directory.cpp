// Directory search on Windows: the system matches the pattern (also
// against 8.3 short names) and gives the entries in its own order.
#include <memory>

#include "platform/win32/win32.h"

namespace zul::platform {

std::vector<std::u16string> find_files(std::u16string_view pattern) {
  std::vector<std::u16string> names;
  if (pattern.empty()) return names;
  std::u16string path(pattern);
  WIN32_FIND_DATAW entry;
  HANDLE search = ::FindFirstFileExW(win32::wide(path.c_str()), FindExInfoBasic, &entry,
                                     FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return names;
  // Closed on every path, also when a name cannot be stored.
  struct Closer {
    void operator()(void* h) const { ::FindClose(h); }
  };
  std::unique_ptr<void, Closer> owner(search);
  do {
    if ((entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) continue;
    names.emplace_back(reinterpret_cast<const char16_t*>(entry.cFileName));
  } while (::FindNextFileW(search, &entry));
  return names;
}

}  // namespace zul::platform
