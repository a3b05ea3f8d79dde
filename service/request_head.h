// The HTTP head in front of a request, read from a buffer that collects it
// (never byte by byte from the socket).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zul::service {

constexpr size_t kHeadLimit = 8192;  // a head, blank line included

enum class HeadKind {
  incomplete,  // the blank line has not arrived yet
  update,      // POST /muvupdate with a Content-Length
  health,      // GET /healthz
  bad,         // anything else: 400
  no_length,   // a POST without Content-Length (chunked or none): 411
  too_large,   // no blank line within kHeadLimit: 431
};

struct RequestHead {
  HeadKind kind = HeadKind::incomplete;
  size_t length = 0;            // bytes of the head, blank line included
  uint64_t content_length = 0;  // for update
  // The client lets the connection stay open for another request: HTTP/1.1
  // unless it says "Connection: close", HTTP/1.0 only with "keep-alive".
  bool keep_alive = false;
};

RequestHead parse_request_head(std::string_view bytes);

}  // namespace zul::service
