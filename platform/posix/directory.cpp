// Directory search with wildcard patterns on the last path component.
#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "platform/platform.h"

namespace zul::platform {

std::vector<std::u16string> find_files(std::u16string_view pattern) {
  std::vector<std::u16string> names;
  std::string path = to_utf8(pattern);
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string glob = slash == std::string::npos ? path : path.substr(slash + 1);
  if (glob.empty()) return names;
  // Closed on every path, also when a name cannot be stored.
  struct Closer {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, Closer> d(::opendir(dir.c_str()));
  if (!d) return names;
  while (dirent* e = ::readdir(d.get())) {
    if (::fnmatch(glob.c_str(), e->d_name, FNM_PERIOD) != 0) continue;
    struct stat st;
    std::string full = dir + "/" + e->d_name;
    if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    names.push_back(to_utf16(e->d_name));
  }
  // The system gives no order; a stable one keeps runs repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace zul::platform
