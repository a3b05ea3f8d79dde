// Reads a request body as it arrives, in pieces of any size: checks the
// package header and every object header, keeps the command object in
// memory and lets every other payload pass without storing it, since the
// service answers from its catalogue alone.
#pragma once

#include <zul.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "options.h"

namespace zul::service {

class RequestBody {
 public:
  enum class State { reading, complete, bad, too_large };

  // CONTENT_LENGTH bytes follow the head; LIMITS bound objects and memory.
  RequestBody(uint64_t content_length, const Limits& limits);

  // Takes the next bytes of the body (never more than remaining()).
  State feed(std::span<const uint8_t> bytes);
  State state() const { return state_; }
  uint64_t remaining() const { return content_length_ - received_; }
  // Why the body was refused, for the log.
  const std::string& reason() const { return reason_; }

  // With complete: a package of the command object alone, header first,
  // as the library's loader reads it.
  std::vector<uint8_t> command_package() const;
  // What command_package() is made of: the request's package version and
  // the command object, as one text that tells two commands apart.
  std::string command_key() const;
  uint32_t object_count() const { return object_count_; }

 private:
  State fail(State s, std::string why);
  State on_piece_complete();

  enum class Piece { package_header, object_header, payload, trailing };
  uint64_t content_length_;
  Limits limits_;
  uint64_t received_ = 0;
  State state_ = State::reading;
  std::string reason_;

  Piece piece_ = Piece::package_header;
  uint8_t head_[ZUL_OBJ_HEADER_SIZE];
  size_t head_have_ = 0;
  uint64_t payload_left_ = 0;
  bool keeping_ = false;  // the payload in hand is the command's

  ZUL_package_header package_{};
  uint64_t package_left_ = 0;  // bytes of the package after its header
  uint32_t object_count_ = 0;
  uint32_t objects_seen_ = 0;
  int commands_ = 0;
  std::vector<uint8_t> command_;  // header and payload of the "ZULC" object
};

}  // namespace zul::service
