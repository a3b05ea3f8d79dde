// The server's side of the HTTP framing: the client's POST head is read and
// checked, and every answer gets its own response head.
#include <cstdio>
#include <cstring>
#include <string_view>

#include <zul.h>

#include "platform/platform.h"
#include "transport/head_io.h"
#include "transport/http_head.h"
#include "util/authority.h"

namespace zul::transport {
namespace {

// The answer in front of a response package.  Exact text:
//   "HTTP/1.1 200 OK\r\n"
//   "Content-Type: application/octet-stream\r\n"
//   "Content-Length: <n>\r\n"
//   "Cache-Control: no-cache\r\n"
//   "\r\n"
constexpr char kResponseHead[] =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: application/octet-stream\r\n"
    "Content-Length: %d\r\n"
    "Cache-Control: no-cache\r\n\r\n";

constexpr std::string_view kPath = "/muvupdate";

// "/muvupdate", or "http://host[:port]/muvupdate" as a proxy would pass it on.
// No user information; a port, when given, names 1 to 65535.
bool acceptable_target(std::string_view target) {
  if (target == kPath) return true;
  if (!platform::starts_with_nocase(target, "http://")) return false;
  target.remove_prefix(7);
  const size_t slash = target.find('/');
  if (slash == std::string_view::npos || target.substr(slash) != kPath) return false;
  util::Authority authority;
  return util::split_authority(target.substr(0, slash), authority) == util::AuthorityFault::none &&
         !authority.has_userinfo;
}

// The request line: "POST", one space, the target, one space, the version.
bool acceptable_request_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.substr(0, 5) != "POST ") return false;
  line.remove_prefix(5);
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) return false;
  const std::string_view version = line.substr(space + 1);
  return acceptable_target(line.substr(0, space)) &&
         (version == "HTTP/1.1" || version == "HTTP/1.0");
}

}  // namespace

int read_request_head(KT_conn* conn) {
  if (conn == nullptr) return ZUL_E_FAIL;
  char head[kHeadLimit + 1];
  const HeadRead r = read_head([conn](char* byte) { return KT_read(conn, byte, 1); }, head);
  // The whole head, blank line included, must fit; a zero byte has no place
  // in it.
  if (!r.ended || std::memchr(head, '\0', r.length) != nullptr) return ZUL_E_FAIL;
  const std::string_view text(head, r.length);
  return acceptable_request_line(text.substr(0, text.find('\n'))) ? 1 : ZUL_E_FAIL;
}

int write_response_head(KT_conn* conn, int content_length) {
  if (conn == nullptr || content_length < 0) return ZUL_E_FAIL;
  char head[160];
  const int n = std::snprintf(head, sizeof head, kResponseHead, content_length);
  if (n <= 0 || size_t(n) >= sizeof head) return ZUL_E_FAIL;
  return write_head(conn, head, size_t(n));
}

}  // namespace zul::transport
