// The POST /muvupdate request head: origin form, or absolute form with an
// optional proxy authorization line.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <zul.h>
#include <zulutil.h>

#include "boundary/c_boundary.h"
#include "platform/platform.h"
#include "transport/head_io.h"
#include "transport/http_head.h"
#include "report/report.h"
#include "transport/proxy_settings.h"
#include "util/wipe.h"

namespace zul::transport {
namespace {

// The heads as peers know them.  The absolute form always names port 80,
// the Host line never carries a port, and there is no Connection line.
constexpr char kOriginForm[] =
    "POST /muvupdate HTTP/1.1\r\n"
    "User-Agent: Mozilla/4.0 (compatible; WRB 5.6.4; Windows NT 5.1)\r\n"
    "Host: %s\r\n"
    "Cache-Control: no-cache\r\n"
    "Content-Length: %d\r\n\r\n";
constexpr char kProxyForm[] =
    "POST http://%s:80/muvupdate HTTP/1.1\r\n"
    "User-Agent: Mozilla/4.0 (compatible; WRB 5.6.4; Windows NT 5.1)\r\n"
    "Host: %s\r\n"
    "Cache-Control: no-cache\r\n"
    "%sContent-Length: %d\r\n\r\n";
// The tunnel request in front of a TLS connection through a proxy: the
// only head that carries the proxy credentials on such a connection.
constexpr char kConnectForm[] =
    "CONNECT %s HTTP/1.1\r\n"
    "Host: %s\r\n"
    "User-Agent: Mozilla/4.0 (compatible; WRB 5.6.4; Windows NT 5.1)\r\n"
    "%s\r\n";
constexpr char kAuthorizationLine[] = "Proxy-Authorization: Basic %s\r\n";
constexpr char kBase64Error[] = "BeginHttpRequest: Base64Encode error!\n";

// The joined "user:password" must fit 288 bytes with its terminator.
constexpr size_t kCredentialRoom = 287;

// A heap block that is wiped before it is freed: heads may hold credentials.
struct WipedBlock {
  char* data = nullptr;
  size_t size = 0;
  WipedBlock() = default;
  WipedBlock(const WipedBlock&) = delete;
  WipedBlock& operator=(const WipedBlock&) = delete;
  ~WipedBlock() {
    if (data != nullptr) {
      util::wipe(data, size);
      std::free(data);
    }
  }
};

using util::WipeOnExit;

// A host name can stand in the request line and the Host line only without
// control characters, spaces and DEL; anything else would add to the head.
bool host_fits_head(std::string_view host) {
  for (unsigned char c : host)
    if (c <= 0x20 || c == 0x7F) return false;
  return true;
}

// Length of a zero-terminated UTF-16 field of CAPACITY units that may lack
// its terminator.
size_t field_length(const char16_t* field, size_t capacity) {
  size_t n = 0;
  while (n < capacity && field[n] != 0) ++n;
  return n;
}

// Appends the UTF-8 form of FIELD to OUT (ROOM bytes), a character at a
// time so that no heap copy of a credential is made.  False when it does
// not fit.
bool append_utf8(std::u16string_view field, char* out, size_t room, size_t& used) {
  for (size_t i = 0; i < field.size();) {
    const bool pair = field[i] >= 0xD800 && field[i] <= 0xDBFF && i + 1 < field.size() &&
                      field[i + 1] >= 0xDC00 && field[i + 1] <= 0xDFFF;
    const size_t units = pair ? 2 : 1;
    std::string piece = platform::to_utf8(field.substr(i, units));
    const bool fits = piece.size() <= room - used;
    if (fits) {
      std::memcpy(out + used, piece.data(), piece.size());
      used += piece.size();
    }
    util::wipe(piece.data(), piece.size());
    if (!fits) return false;
    i += units;
  }
  return true;
}

// "Proxy-Authorization: Basic ...\r\n" for the settings' user and password
// into LINE (640 bytes).  False, with the message printed, when the joined
// text does not fit or cannot be encoded.
bool authorization_line(const proxy_settings& settings, char (&line)[640]) {
  char joined[kCredentialRoom + 1];
  char encoded[ZULUTIL_BASE64_OUTPUT_SIZE];
  WipeOnExit<char[kCredentialRoom + 1]> wipe_joined{joined};
  WipeOnExit<char[ZULUTIL_BASE64_OUTPUT_SIZE]> wipe_encoded{encoded};
  std::memset(encoded, 0, sizeof encoded);

  size_t used = 0;
  const char16_t* user = platform::u16(settings.proxy_user);
  const char16_t* password = platform::u16(settings.proxy_password);
  bool ok = append_utf8({user, field_length(user, 64)}, joined, kCredentialRoom, used) &&
            append_utf8(u":", joined, kCredentialRoom, used) &&
            append_utf8({password, field_length(password, 585)}, joined, kCredentialRoom, used);
  if (ok) {
    joined[used] = '\0';
    ok = Base64Encode(joined, int(used), encoded) != 0;
  }
  if (ok) {
    encoded[sizeof encoded - 1] = '\0';
    int n = std::snprintf(line, sizeof line, kAuthorizationLine, encoded);
    ok = n > 0 && size_t(n) < sizeof line;
  }
  if (!ok) {
    report::log(ZUL_LOG_ERROR, "%s", kBase64Error);
  }
  return ok;
}

// Formats the head into HEAD, sized from the actual lengths.  SETTINGS,
// when given, supplies the proxy user and password.  0 or -1.
int build_head(std::string_view host, int content_length, bool proxy_form,
               const proxy_settings* settings, WipedBlock& head) {
  char line[640] = {};
  WipeOnExit<char[640]> wipe_line{line};
  if (proxy_form && settings != nullptr && settings->proxy_user[0] != 0 &&
      !authorization_line(*settings, line))
    return ZUL_E_FAIL;

  const std::string host_text(host);
  int length = proxy_form ? std::snprintf(nullptr, 0, kProxyForm, host_text.c_str(),
                                          host_text.c_str(), line, content_length)
                          : std::snprintf(nullptr, 0, kOriginForm, host_text.c_str(),
                                          content_length);
  if (length <= 0) return ZUL_E_FAIL;
  head.size = size_t(length) + 1;
  head.data = static_cast<char*>(std::calloc(head.size, 1));
  if (head.data == nullptr) return ZUL_E_FAIL;
  if (proxy_form)
    std::snprintf(head.data, head.size, kProxyForm, host_text.c_str(), host_text.c_str(), line,
                  content_length);
  else
    std::snprintf(head.data, head.size, kOriginForm, host_text.c_str(), content_length);
  return 0;
}

// A host name with a character that the system's 8-bit text lacks is
// refused: a stand-in would name another host.
int unwritable_host() {
  report::fail(ZUL_E_FAIL, "the host name has a character that this system's 8-bit text lacks");
  return ZUL_E_FAIL;
}

}  // namespace

int write_request_head(KT_conn* conn, int content_length) try {
  if (conn == nullptr) return ZUL_E_FAIL;
  const char16_t* target = platform::u16(conn->host);
  const std::optional<std::string> text8 =
      platform::to_text8(std::u16string_view(target, field_length(target, std::size(conn->host))));
  if (!text8) return unwritable_host();
  const std::string& host = *text8;
  if (!host_fits_head(host)) return ZUL_E_FAIL;

  // Only a connection that reaches a proxy gets the absolute form, and with
  // it the proxy credentials: they must never reach an origin server.
  const bool through_proxy = (conn->road == ZUL_ROAD_PROXY || conn->road == ZUL_ROAD_DISCOVERED) &&
                             conn->tls_connection == nullptr;
  proxy_settings settings;
  WipeOnExit<proxy_settings> wipe_settings{settings};
  bool credentials = false;
  if (through_proxy)
    credentials = read_proxy_settings(settings);
  else
    std::memset(&settings, 0, sizeof settings);

  WipedBlock head;
  if (build_head(host, content_length, through_proxy, credentials ? &settings : nullptr, head) != 0)
    return ZUL_E_FAIL;
  return write_head(conn, head.data, head.size - 1);
} catch (...) {
  return ZUL_E_FAIL;
}

int write_connect_head(KT_conn* conn, std::string_view authority) try {
  if (conn == nullptr || authority.empty() || !host_fits_head(authority)) return -1;
  proxy_settings settings;
  WipeOnExit<proxy_settings> wipe_settings{settings};
  char line[640] = {};
  WipeOnExit<char[640]> wipe_line{line};
  if (read_proxy_settings(settings) && settings.proxy_user[0] != 0 &&
      !authorization_line(settings, line))
    return -1;
  const std::string target(authority);
  const int length = std::snprintf(nullptr, 0, kConnectForm, target.c_str(), target.c_str(), line);
  if (length <= 0) return -1;
  WipedBlock head;
  head.size = size_t(length) + 1;
  head.data = static_cast<char*>(std::calloc(head.size, 1));
  if (head.data == nullptr) return -1;
  std::snprintf(head.data, head.size, kConnectForm, target.c_str(), target.c_str(), line);
  return write_head(conn, head.data, head.size - 1);
} catch (...) {
  return -1;
}

}  // namespace zul::transport

using namespace zul::transport;

extern "C" ZUL_API int BeginHttpRequest(int32_t socket, const zul_char16* host,
                                        int32_t content_length) {
  if (host == nullptr || socket < 0) return ZUL_E_FAIL;
  return zul::boundary::guarded(ZUL_E_FAIL, [&] {
    const std::optional<std::string> text8 = zul::platform::to_text8(zul::platform::u16(host));
    if (!text8) return unwritable_host();
    const std::string& host8 = *text8;
    if (!host_fits_head(host8)) return ZUL_E_FAIL;

    proxy_settings settings;
    WipeOnExit<proxy_settings> wipe_settings{settings};
    const bool proxy_form = read_proxy_settings(settings);

    WipedBlock head;
    if (build_head(host8, content_length, proxy_form, proxy_form ? &settings : nullptr, head) != 0)
      return ZUL_E_FAIL;
    ssize_t sent = zul::platform::sock_send(socket, head.data, head.size - 1);
    return sent < 0 ? ZUL_E_FAIL : int(sent);
  });
}
