// KT_connect: the client end of a connection, reached directly, through the
// configured proxy, or through a proxy that discovery finds.
#include <zul.h>
#include <zulutil.h>
#include <openssl/crypto.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "boundary/c_boundary.h"
#include "platform/platform.h"
#include "transport/connection.h"
#include "transport/proxy_discovery.h"
#include "transport/proxy_settings.h"
#include "report/report.h"

namespace zul::transport {

namespace {

constexpr size_t kHostUnits = sizeof(KT_conn::host) / sizeof(char16_t);             // 256
constexpr size_t kProxyHostUnits = sizeof(proxy_settings::proxy_host) / sizeof(char16_t);  // 128
// The target URL buffer holds "http://" and at most this many bytes of host.
constexpr size_t kTargetHostBytes = 251;
// The discovery result buffer and the size it is announced with.
constexpr int kResultBuffer = 512;
constexpr int kResultSize = kResultBuffer - 1;
constexpr size_t kResultUnits = 510;

bool starts_with(const char16_t* text, std::u16string_view prefix) {
  return std::u16string_view(text).substr(0, prefix.size()) == prefix;
}

// Only A-Z: the result must not depend on the process's locale.
void lower_case(char16_t* text) {
  for (; *text != u'\0'; ++text)
    if (*text >= u'A' && *text <= u'Z') *text = char16_t(*text - u'A' + u'a');
}

// "http://" and the host in UTF-8, the host cut to 251 bytes at a character
// boundary.  No port, no path.
std::string target_url(const char16_t* host) {
  std::string name = platform::to_utf8(host);
  if (name.size() > kTargetHostBytes) {
    size_t n = kTargetHostBytes;
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    name.resize(n);
  }
  return "http://" + name;
}

// Puts the discovered "host:port" into SETTINGS.  Runs of ':' are one
// separator and leading ones are skipped; the first piece is the host, a
// number at the start of the second the port.  False when no host is left.
bool take_discovered(const char* result, proxy_settings& settings) {
  std::u16string text = platform::to_utf16(result);
  if (text.size() > kResultUnits) text.resize(kResultUnits);
  std::u16string_view rest(text);
  auto next_piece = [&rest]() {
    size_t start = rest.find_first_not_of(u':');
    if (start == std::u16string_view::npos) {
      rest = {};
      return std::u16string_view();
    }
    rest.remove_prefix(start);
    std::u16string_view piece = rest.substr(0, rest.find(u':'));
    rest.remove_prefix(piece.size());
    return piece;
  };
  std::u16string_view host = next_piece();
  if (host.empty()) return false;
  std::memset(settings.proxy_host, 0, sizeof settings.proxy_host);
  // One unit stays zero so the field is always terminated.
  platform::copy_u16(platform::u16(settings.proxy_host), kProxyHostUnits, host);
  std::u16string_view port_text = next_piece();
  uint32_t port = 0;
  size_t digits = 0;
  for (; digits < port_text.size() && port_text[digits] >= u'0' && port_text[digits] <= u'9'; ++digits) {
    port = port * 10 + uint32_t(port_text[digits] - u'0');
    if (port > 65535) break;
  }
  // A number that is no port keeps the configured one.
  if (digits > 0 && port >= 1 && port <= 65535) settings.proxy_port = uint16_t(port);
  return true;
}

void print_diagnostic(int error, const char* result) {
  report::log(ZUL_LOG_WARNING, "\nWinHTTP LastError = %d\nproxy result=%s\n", error, result);
}

struct Opened {
  int sock = -1;
  int32_t road = ZUL_ROAD_NONE;
};

Opened open_socket(const zul_char16* host, int32_t port, int32_t option_a, int32_t use_proxy,
                   int32_t option_b) {
  auto direct = [&]() {
    return Opened{sock_connect_s(host, port, option_a, option_b), ZUL_ROAD_DIRECT};
  };
  if (use_proxy == 0) return direct();
  proxy_settings settings;
  // The copy holds the proxy password: wiped however this call ends.
  struct Wipe {
    proxy_settings& s;
    ~Wipe() { OPENSSL_cleanse(&s, sizeof s); }
  } wipe{settings};
  if (!read_proxy_settings(settings)) return direct();
  char16_t* proxy_host = platform::u16(settings.proxy_host);
  proxy_host[kProxyHostUnits - 1] = u'\0';
  lower_case(proxy_host);
  int32_t road = ZUL_ROAD_PROXY;
  if (starts_with(proxy_host, u"http:") || starts_with(proxy_host, u"https:")) {
    std::string url = target_url(platform::u16(host));
    char result[kResultBuffer] = {};
    int error = 0;
    int found = discover_proxy(proxy_host, url.c_str(), result, kResultSize, &error);
    print_diagnostic(error, result);
    // A failed discovery, or one that names no proxy, goes direct.
    if (found < 0 || !take_discovered(result, settings)) return direct();
    road = ZUL_ROAD_DISCOVERED;
  }
  const void* description = reinterpret_cast<const uint8_t*>(&settings) + ZULUTIL_PROXY_DESCRIPTION_OFFSET;
  return Opened{ConnectViaProxy_s(description, host, port, option_a, 0, option_b), road};
}

}  // namespace

}  // namespace zul::transport

extern "C" ZUL_API int KT_connect(const zul_char16* host, int32_t port, KT_conn* conn,
                                  int32_t option_a,
                                  int32_t use_proxy, int32_t option_b) {
  using namespace zul;
  if (conn == nullptr) return ZUL_E_FAIL;
  transport::make_empty(conn);
  if (host == nullptr) return ZUL_E_FAIL;
  // Nothing is open when it throws: the socket is the last thing made.
  const transport::Opened opened = boundary::guarded(transport::Opened{}, [&] {
    return transport::open_socket(host, port, option_a, use_proxy, option_b);
  });
  // Only -1 is the connect functions' failure; no other negative value is
  // a socket either.
  if (opened.sock < 0) return ZUL_E_FAIL;
  conn->sock = opened.sock;
  platform::copy_u16(platform::u16(conn->host), transport::kHostUnits, platform::u16(host));
  conn->port = uint16_t(port);
  conn->road = opened.road;
  return 1;
}
