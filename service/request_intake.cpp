/*
 * Carries one request from its first byte to a verdict: feed() collects the head in buffer_ and
 * parses it again with each piece, and once it proves to be an update, body_ exists and takes all
 * later bytes. Callers read at most want() bytes, feed them and act on the Step. A refusal is
 * already built in refusal_ when Step::refuse is returned.
 */
#include "request_intake.h"

#include <algorithm>

namespace zul::service {

namespace {

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

}  // namespace

PlainAnswer plain_answer(int status, std::string reason, std::string body) {
  PlainAnswer a;
  a.status = status;
  a.text = std::to_string(status) + " " + reason_phrase(status);
  a.reason = std::move(reason);
  a.bytes = "HTTP/1.1 " + a.text + "\r\n";
  if (!body.empty()) a.bytes += "Content-Type: text/plain\r\nCache-Control: no-cache\r\n";
  a.bytes += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return a;
}

RequestIntake::Step RequestIntake::refuse(int status, std::string reason) {
  refusal_ = plain_answer(status, std::move(reason));
  return Step::refuse;
}

size_t RequestIntake::want() const {
  // Capped at 1 GiB, so the 64-bit count also fits a size_t of 32 bits.
  if (body_) return size_t(std::min<uint64_t>(body_->remaining(), 1u << 30));
  return kHeadLimit - std::min(buffer_.size(), kHeadLimit);
}

RequestIntake::Step RequestIntake::feed(std::span<const uint8_t> bytes) {
  if (body_) {
    received_ += bytes.size();
    return feed_body(bytes);
  }
  // Bytes beyond want() are neither kept nor counted here, so the caller must not read more than
  // it allows.
  const size_t take = std::min(bytes.size(), want());
  received_ += take;
  buffer_.append(reinterpret_cast<const char*>(bytes.data()), take);
  head_ = parse_request_head(buffer_);
  switch (head_.kind) {
    case HeadKind::incomplete: return Step::more;
    case HeadKind::health: return Step::health;
    case HeadKind::bad: return refuse(400, "not a POST to /muvupdate");
    case HeadKind::no_length: return refuse(411, "a request without Content-Length");
    case HeadKind::too_large: return refuse(431, "a request head longer than " + std::to_string(kHeadLimit) + " bytes");
    case HeadKind::update: break;
  }
  body_ = std::make_unique<RequestBody>(head_.content_length, limits_);
  // What came after the blank line is the start of the body, and what
  // lies beyond Content-Length belongs to the next request; the head's
  // buffer is not needed any more.
  std::string rest = buffer_.substr(head_.length);
  std::string().swap(buffer_);
  // With a head of 100 bytes, a Content-Length of 10 and 130 bytes read, rest holds 30: 10 go to
  // the body, 20 to surplus_, and received_ falls from 130 to 110.
  const size_t body_part = size_t(std::min<uint64_t>(rest.size(), head_.content_length));
  surplus_ = rest.substr(body_part);
  received_ -= surplus_.size();
  // Runs even when no body byte has come yet, so the Step is taken from the body's own state.
  return feed_body({reinterpret_cast<const uint8_t*>(rest.data()), body_part});
}

RequestIntake::Step RequestIntake::feed_body(std::span<const uint8_t> bytes) {
  switch (body_->feed(bytes)) {
    case RequestBody::State::reading: return Step::more;
    case RequestBody::State::complete: return Step::request;
    case RequestBody::State::too_large: return refuse(413, body_->reason());
    case RequestBody::State::bad: return refuse(400, body_->reason());
  }
  return Step::more;
}

}  // namespace zul::service
