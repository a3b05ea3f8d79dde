#include "container/settings.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "report/report.h"

namespace zul {
namespace {

constexpr SharedSettings kDefaults{
    {0x5a, 0x55, 0x4c, 0x2d, 0x4b, 0x45, 0x59, 0x31},  // "ZUL-KEY1"
    {0x52, 0x5a, 0x4d, 0x51},                          // "RZMQ"
    {0x5a, 0x4f, 0x42, 0x4a},                          // "ZOBJ"
};

// Overrides OUT with the hex digits of variable NAME when it is set and
// well formed; a malformed value is reported and the default kept.
template <size_t N>
void read_hex_setting(const char* name, std::array<uint8_t, N>& out) {
  const char* text = std::getenv(name);
  if (text == nullptr) return;
  std::array<uint8_t, N> bytes{};
  bool ok = std::strlen(text) == 2 * N;
  for (size_t i = 0; ok && i < N; ++i) {
    const char* pair = text + 2 * i;
    const auto [end, error] = std::from_chars(pair, pair + 2, bytes[i], 16);
    ok = error == std::errc() && end == pair + 2;
  }
  if (!ok) {
    report::log(ZUL_LOG_WARNING,
                "zul: %s must be %u hex digits; the built-in value stays in force\n", name, unsigned(2 * N));
    return;
  }
  out = bytes;
}

SharedSettings load() {
  SharedSettings s = kDefaults;
  read_hex_setting("ZUL_PAYLOAD_KEY", s.payload_key);
  read_hex_setting("ZUL_PACKAGE_CHECK_WORD", s.package_check_word);
  read_hex_setting("ZUL_OBJECT_CHECK_WORD", s.object_check_word);
  return s;
}

}  // namespace

const SharedSettings& shared_settings() {
  static const SharedSettings settings = load();  // initialised once, thread-safely
  return settings;
}

}  // namespace zul
