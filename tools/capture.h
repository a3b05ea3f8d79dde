// Runs one of the library's send functions against a local socket pair and
// keeps what it writes: a request package for a file, or a response to be
// replayed by a test peer.
#pragma once

#include <zul.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace zul::tool {

struct Captured {
  int result = -1;             // what the send function gave
  std::vector<uint8_t> bytes;  // everything it wrote, HTTP head included
};

// Calls SEND with a connection record whose socket is one end of a socket
// pair; HOST fills the record's host (used by request heads).
Captured capture_send(const std::function<int(KT_conn*)>& send, const std::string& host);

// The length of the HTTP head at the start of BYTES, through its blank
// line, when BYTES begin with "HTTP/" or "POST "; 0 when they begin with
// neither; SIZE_MAX when such a head never ends.
size_t http_head_length(std::span<const uint8_t> bytes);

// An empty connection record with SOCK in it (no TLS objects).
KT_conn plain_connection(int sock);

}  // namespace zul::tool
