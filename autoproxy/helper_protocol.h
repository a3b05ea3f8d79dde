// The messages between the module and the script helper on their socket.
// A message is a fixed number of fields, each a 32-bit little-endian length
// followed by that many bytes:
//
//   request: script, target URL, target host
//   reply:   error value (4 bytes, little-endian), proxy list, the
//            engine's messages (its error texts, the script's alerts)
//
// Every length is checked against its field's bound before anything is
// kept, so neither side can be made to hold more than the bounds below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "autoproxy/autoproxy.h"

namespace zul::autoproxy {

constexpr size_t kMaxHelperScript = ZULPROXY_MAX_SCRIPT_SIZE;
constexpr size_t kMaxHelperUrl = 64 * 1024;
// The list can be no longer than the answer it is taken from; a list above
// this is reported by the helper as not fitting.
constexpr size_t kMaxHelperList = 1024 * 1024;
// The engine's messages are kept up to this many bytes; later ones are
// dropped.
constexpr size_t kMaxHelperMessages = 4096;

struct HelperRequest {
  std::string script;
  std::string url;
  std::string host;
};

struct HelperReply {
  uint32_t error = 0;
  std::string list;
  std::string messages;
};

// The request in its framed form; nullopt when a field is above its bound.
std::optional<std::string> encode_request(const HelperRequest& request);
// The reply in its framed form; a list above its bound becomes the error
// ZULPROXY_ERROR_INSUFFICIENT_BUFFER with an empty list.
std::string encode_reply(const HelperReply& reply);

// Reads one message of length-prefixed fields from bytes fed as they come,
// in pieces of any size.
class FrameReader {
 public:
  // One bound per field, in order.
  explicit FrameReader(std::span<const size_t> limits) : limits_(limits.begin(), limits.end()) {}

  // Takes BYTES; gives the number used (the rest belongs to nothing and
  // makes the message bad).  After failed() or done() nothing is taken.
  size_t feed(std::string_view bytes);
  bool done() const { return !failed_ && fields_.size() == limits_.size() && !in_field_; }
  // A length above its bound.
  bool failed() const { return failed_; }
  std::vector<std::string>& fields() { return fields_; }

 private:
  std::vector<size_t> limits_;
  std::vector<std::string> fields_;
  uint8_t length_bytes_[4] = {};
  size_t length_have_ = 0;
  size_t remaining_ = 0;
  bool in_field_ = false;
  bool failed_ = false;
};

inline constexpr size_t kRequestLimits[] = {kMaxHelperScript, kMaxHelperUrl, kMaxHelperUrl};
inline constexpr size_t kReplyLimits[] = {4, kMaxHelperList, kMaxHelperMessages};

// The request or reply of a finished reader; nullopt when a fixed-size
// field has the wrong size.
HelperRequest request_from(FrameReader& reader);
std::optional<HelperReply> reply_from(FrameReader& reader);

}  // namespace zul::autoproxy
