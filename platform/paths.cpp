/*
 * Splits and joins paths by the separator rules of the system built for.
 */
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace zul::platform {

bool is_path_separator(char16_t c) {
#if defined(_WIN32)
  return c == u'\\' || c == u'/' || c == u':';
#else
  return c == u'/';
#endif
}

size_t last_separator(std::u16string_view path) {
  // The test comes before the decrement, so the unsigned index reaches 0 without wrapping, and an
  // empty path gives npos.
  for (size_t i = path.size(); i-- > 0;)
    if (is_path_separator(path[i])) return i;
  return std::u16string_view::npos;
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string path(dir);
  if (!path.empty() && !is_path_separator(char16_t(static_cast<unsigned char>(path.back()))))
    path += kPathSeparator;
  path += name;
  return path;
}

}  // namespace zul::platform
