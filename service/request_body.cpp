/*
 * Checks a request body as it arrives, in chunks of any size, and keeps only the command object's
 * bytes in memory. feed() walks the pieces in order: the package header, then a header and payload
 * for each object, then whatever trails the package; on_piece_complete() judges each finished
 * piece and picks the next. Once the state is complete, command_key() and command_package() give
 * the command in the forms that CommandCache::read takes.
 */
#include "request_body.h"

#include <algorithm>
#include <cstring>

#include "object_file.h"

namespace zul::service {

namespace {

// The loader holds objects of up to this many payload bytes in memory; a
// larger command object would be written to a file and never parsed.
constexpr uint32_t kCommandPayloadLimit = ZUL_SMALL_OBJECT_SIZE - ZUL_OBJ_HEADER_SIZE - 1;

// The type field has no terminator, so it is copied into a string first. The text "Description" is
// taken as the library's answer for a code it does not know.
bool known_type(const char type[4]) {
  char code[5] = {type[0], type[1], type[2], type[3], 0};
  return std::strcmp(ZUL_get_object_desc(code), "Description") != 0;
}

}  // namespace

RequestBody::RequestBody(uint64_t content_length, const Limits& limits)
    : content_length_(content_length), limits_(limits) {
  // A length refused here leaves the state failed from the start, so feed() returns it without
  // looking at a byte.
  if (content_length_ > limits_.body_bytes)
    fail(State::too_large, "a body of " + std::to_string(content_length_) + " bytes, more than the " +
                               std::to_string(limits_.body_bytes) + " allowed");
  else if (content_length_ < ZUL_PACKAGE_HEADER_SIZE)
    fail(State::bad, "a body shorter than a package header");
}

// The first failure is final, as feed() does nothing once the state has left reading.
RequestBody::State RequestBody::fail(State s, std::string why) {
  state_ = s;
  reason_ = std::move(why);
  return state_;
}

RequestBody::State RequestBody::feed(std::span<const uint8_t> bytes) {
  if (state_ != State::reading) return state_;
  // Bytes past Content-Length are not part of this body: with 10 bytes still due, a chunk of 30 is
  // cut to its first 10.
  if (bytes.size() > remaining()) bytes = bytes.first(size_t(remaining()));
  received_ += bytes.size();
  while (!bytes.empty() && state_ == State::reading) {
    size_t take = 0;
    switch (piece_) {
      case Piece::package_header:
      case Piece::object_header: {
        // Headers may be split across chunks, so they gather in head_ and are decoded only when
        // the last missing byte is in.
        const size_t want = (piece_ == Piece::package_header ? ZUL_PACKAGE_HEADER_SIZE : ZUL_OBJ_HEADER_SIZE) - head_have_;
        take = std::min(want, bytes.size());
        std::memcpy(head_ + head_have_, bytes.data(), take);
        head_have_ += take;
        if (take == want) on_piece_complete();
        break;
      }
      case Piece::payload:
        take = size_t(std::min<uint64_t>(payload_left_, bytes.size()));
        if (keeping_) command_.insert(command_.end(), bytes.begin(), bytes.begin() + take);
        payload_left_ -= take;
        if (payload_left_ == 0) on_piece_complete();
        break;
      case Piece::trailing:
        // Bytes after the package but inside Content-Length go unread by
        // the library, as on a connection.
        take = bytes.size();
        break;
    }
    bytes = bytes.subspan(take);
  }
  if (state_ == State::reading && remaining() == 0) {
    // The last payload moves piece_ to trailing inside the loop, so a body that ends exactly with
    // its package passes; any other piece here was cut short.
    if (piece_ != Piece::trailing) return fail(State::bad, "the body ends before the package does");
    state_ = State::complete;
  }
  return state_;
}

RequestBody::State RequestBody::on_piece_complete() {
  if (piece_ == Piece::package_header) {
    head_have_ = 0;
    package_ = tool::decode_package_header(head_);
    if (ZUL_verify_package_hdr(&package_) != 0) return fail(State::bad, "a package header whose check fails");
    if (package_.object_count < 1) return fail(State::bad, "a package of no objects");
    if (package_.object_count > limits_.objects)
      return fail(State::too_large, "a package of " + std::to_string(package_.object_count) +
                                        " objects, more than the " + std::to_string(limits_.objects) + " allowed");
    // Widened to 64 bits so that a length near the 32-bit maximum cannot wrap round and pass.
    if (uint64_t(package_.package_len) + ZUL_PACKAGE_HEADER_SIZE > content_length_)
      return fail(State::bad, "a package that runs past the body's Content-Length");
    object_count_ = package_.object_count;
    package_left_ = package_.package_len;
    piece_ = Piece::object_header;
    return state_;
  }
  if (piece_ == Piece::object_header) {
    head_have_ = 0;
    ZUL_obj_header header = tool::decode_object_header(head_);
    if (ZUL_verify_object_hdr(&header) != 0) return fail(State::bad, "an object header whose check fails");
    if (!known_type(header.type)) return fail(State::bad, "an object of an unknown type");
    const uint64_t object = uint64_t(ZUL_OBJ_HEADER_SIZE) + header.payload_len;
    // With this check the subtraction below cannot go under zero, and the objects together stay
    // within the package's stated length.
    if (object > package_left_) return fail(State::bad, "an object that runs past its package");
    package_left_ -= object;
    const bool command = std::memcmp(header.type, "ZULC", 4) == 0;
    if (std::memcmp(header.type, "ZULR", 4) == 0) return fail(State::bad, "a response command in a request");
    keeping_ = false;
    if (command) {
      if (++commands_ > 1) return fail(State::bad, "more than one command object");
      if (header.payload_len > kCommandPayloadLimit) return fail(State::bad, "a command object too large to read");
      // Both size checks come before the reserve below, so a header alone cannot claim more memory
      // than they permit.
      if (uint64_t(ZUL_OBJ_HEADER_SIZE) + header.payload_len > limits_.memory_bytes)
        return fail(State::too_large, "a command object larger than a request may hold in memory");
      keeping_ = true;
      // Resetting head_have_ cleared only the count; head_ still holds the raw header, which is
      // kept because the loader needs it in front of the payload.
      command_.assign(head_, head_ + ZUL_OBJ_HEADER_SIZE);
      command_.reserve(ZUL_OBJ_HEADER_SIZE + header.payload_len);
    }
    payload_left_ = header.payload_len;
    piece_ = Piece::payload;
    // An empty payload must finish here: if the body ended with this header, feed() would have no
    // further byte to finish it with. The nested call goes straight to the payload part below.
    if (payload_left_ == 0) return on_piece_complete();
    return state_;
  }
  // A payload is complete.
  keeping_ = false;
  if (++objects_seen_ < object_count_) {
    piece_ = Piece::object_header;
    return state_;
  }
  // The command may stand anywhere among the objects, so its absence shows only after the last
  // one.
  if (commands_ != 1) return fail(State::bad, "no command object");
  piece_ = Piece::trailing;
  return state_;
}

// The version has a fixed size, so two different pairs of version and command cannot join into the
// same key.
std::string RequestBody::command_key() const {
  std::string key(package_.version, package_.version + sizeof package_.version);
  key.append(reinterpret_cast<const char*>(command_.data()), command_.size());
  return key;
}

// Builds a new header with an object count of 1 and the command's own length, since the other
// objects were not kept and read_command() refuses any other count. The version is carried over
// from the request.
std::vector<uint8_t> RequestBody::command_package() const {
  ZUL_package_header header;
  char version[9] = {};
  std::memcpy(version, package_.version, 8);
  ZUL_create_package_hdr(&header, version, uint32_t(command_.size()), 1);
  std::vector<uint8_t> out(ZUL_PACKAGE_HEADER_SIZE + command_.size());
  // The record is the wire layout, as the library itself writes it.
  static_assert(sizeof header == ZUL_PACKAGE_HEADER_SIZE);
  std::memcpy(out.data(), &header, ZUL_PACKAGE_HEADER_SIZE);
  std::memcpy(out.data() + ZUL_PACKAGE_HEADER_SIZE, command_.data(), command_.size());
  return out;
}

}  // namespace zul::service
