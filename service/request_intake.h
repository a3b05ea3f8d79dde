// One request as its bytes arrive: the head collected in a buffer, then
// the body, within the limits.  The same for plain and TLS connections.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "options.h"
#include "request_body.h"
#include "request_head.h"

namespace zul::service {

// An answer without a package: status line and a short body.
struct PlainAnswer {
  int status = 0;
  std::string text;    // "400 Bad Request"
  std::string reason;  // for the log
  std::string bytes;   // the whole answer as sent
};
PlainAnswer plain_answer(int status, std::string reason, std::string body = {});

class RequestIntake {
 public:
  enum class Step {
    more,     // keep reading (at most want() bytes)
    health,   // GET /healthz
    request,  // a complete request: command_package() is ready
    refuse,   // answer refusal() and close
  };
  explicit RequestIntake(const Limits& limits) : limits_(limits) {}

  Step feed(std::span<const uint8_t> bytes);
  // How many bytes the next read may take: never past the head's limit
  // or the body's Content-Length.
  size_t want() const;
  bool in_body() const { return body_ != nullptr; }
  uint64_t content_length() const { return head_.content_length; }
  bool keep_alive() const { return head_.keep_alive; }
  uint64_t received() const { return received_; }
  const PlainAnswer& refusal() const { return refusal_; }
  // Bytes that came behind the request, in the read that brought the end
  // of its head: the start of the next request on the connection.
  std::string take_surplus() { return std::move(surplus_); }
  std::vector<uint8_t> command_package() const { return body_->command_package(); }
  std::string command_key() const { return body_->command_key(); }
  uint32_t object_count() const { return body_ ? body_->object_count() : 0; }

 private:
  Step refuse(int status, std::string reason);
  Step feed_body(std::span<const uint8_t> bytes);

  Limits limits_;
  std::string buffer_;  // the head until its blank line
  RequestHead head_;
  std::unique_ptr<RequestBody> body_;
  uint64_t received_ = 0;  // bytes of this request taken so far
  PlainAnswer refusal_;
  std::string surplus_;
};

}  // namespace zul::service
