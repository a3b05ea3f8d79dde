// The current time and its UTC text forms (gmtime_s: the run time's
// thread-safe breakdown).
#include <ctime>

#include "platform/platform.h"

namespace zul::platform {

std::time_t now() { return std::time(nullptr); }

std::string format_utc(std::time_t when, const char* format) {
  std::tm parts{};
  if (::gmtime_s(&parts, &when) != 0) return {};
  char text[64];
  size_t n = std::strftime(text, sizeof text, format, &parts);
  return std::string(text, n);
}

}  // namespace zul::platform
