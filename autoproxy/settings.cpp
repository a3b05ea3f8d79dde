/*
 * Reads each setting from the environment on its own, so one unusable value falls back to its
 * default and leaves the others alone.
 */
#include "autoproxy/settings.h"

#include <charconv>
#include <cstring>

#include "platform/platform.h"

namespace zul::autoproxy {

namespace {

// The decimal value of NAME when it lies in LOW..HIGH, else FALLBACK.
int number(const char* name, int low, int high, int fallback) {
  const char* text = platform::env(name);
  if (text == nullptr || *text == '\0') return fallback;
  int value = 0;
  const char* end = text + std::strlen(text);
  auto [stop, ec] = std::from_chars(text, end, value);
  // The whole text must be the number: "5000ms" stops early and is refused. A value out of range
  // is not clamped: 700000 for the deadline gives 5000, not 600000.
  if (ec != std::errc() || stop != end || value < low || value > high) return fallback;
  return value;
}

}  // namespace

Settings settings_from_environment() {
  return Settings{number("ZUL_PAC_DEADLINE_MS", 1, 600000, kDefaultDeadlineMs),
                  number("ZUL_PAC_MEMORY_MB", 64, 65536, kDefaultMemoryMb),
                  number("ZUL_PAC_CACHE_SECONDS", 0, 3600, kDefaultCacheSeconds)};
}

}  // namespace zul::autoproxy
