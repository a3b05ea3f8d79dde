// The PROXY protocol header (versions 1 and 2) that a load balancer puts in
// front of a connection to name the real client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace zul::service {

// Bytes to look at before the header can be judged; a version 2 header
// may be longer (its length is in its first 16 bytes).
constexpr size_t kProxyV1Limit = 107;
constexpr size_t kProxyV2Limit = 16 + 1024;  // longer TLV blocks are refused

struct ProxyHeader {
  enum class Result { incomplete, ok, bad } result = Result::incomplete;
  size_t length = 0;    // header bytes, to be consumed
  std::string address;  // the client's address; empty for LOCAL or UNKNOWN
  std::string peer;     // address and port as the log shows it
};

// Judges the first bytes of a connection.  incomplete: more bytes are
// needed (at most kProxyV2Limit in all); bad: not a PROXY header.
ProxyHeader parse_proxy_header(std::span<const uint8_t> bytes);

}  // namespace zul::service
