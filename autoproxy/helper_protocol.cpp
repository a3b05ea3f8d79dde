/*
 * Turns requests and replies into length-prefixed bytes and back. The encoders join the fields in
 * a fixed order, FrameReader gathers them again from the stream, and request_from and reply_from
 * move them out by position. Field order and bounds must therefore agree between the encoders, the
 * limit arrays and these two functions.
 */
#include "autoproxy/helper_protocol.h"

#include <algorithm>

#include "container/fields.h"

namespace zul::autoproxy {

namespace {

void append_field(std::string& out, std::string_view field) {
  uint8_t length[4];
  // The cast to 32 bits loses nothing, as both encoders bound their fields beforehand.
  store_le32(length, uint32_t(field.size()));
  out.append(reinterpret_cast<const char*>(length), sizeof length);
  out.append(field);
}

}  // namespace

std::optional<std::string> encode_request(const HelperRequest& request) {
  if (request.script.size() > kMaxHelperScript || request.url.size() > kMaxHelperUrl ||
      request.host.size() > kMaxHelperUrl)
    return std::nullopt;
  std::string out;
  out.reserve(12 + request.script.size() + request.url.size() + request.host.size());
  append_field(out, request.script);
  append_field(out, request.url);
  append_field(out, request.host);
  return out;
}

std::string encode_reply(const HelperReply& reply) {
  bool fits = reply.list.size() <= kMaxHelperList;
  uint8_t error[4];
  store_le32(error, fits ? reply.error : uint32_t(ZULPROXY_ERROR_INSUFFICIENT_BUFFER));
  std::string out;
  append_field(out, std::string_view(reinterpret_cast<const char*>(error), sizeof error));
  append_field(out, fits ? std::string_view(reply.list) : std::string_view());
  // Cut here because a length above the reader's bound would void the whole reply.
  append_field(out, std::string_view(reply.messages).substr(0, kMaxHelperMessages));
  return out;
}

size_t FrameReader::feed(std::string_view bytes) {
  size_t used = 0;
  while (used < bytes.size() && !failed_ && !done()) {
    if (!in_field_) {
      // The length itself may arrive split: after 3 bytes in one piece, length_have_ is 3 and the
      // next call takes just 1.
      size_t take = std::min(sizeof length_bytes_ - length_have_, bytes.size() - used);
      std::copy_n(bytes.data() + used, take, length_bytes_ + length_have_);
      length_have_ += take;
      used += take;
      if (length_have_ < sizeof length_bytes_) break;
      length_have_ = 0;
      uint32_t length = load_le32(length_bytes_);
      // fields_.size() is the index of the field about to begin. The check precedes the reserve,
      // so an oversized length allocates nothing.
      if (length > limits_[fields_.size()]) {
        failed_ = true;
        break;
      }
      fields_.emplace_back().reserve(length);
      remaining_ = length;
      // An empty field is complete at once, as no bytes follow that could finish it.
      in_field_ = remaining_ > 0;
      continue;
    }
    size_t take = std::min(remaining_, bytes.size() - used);
    fields_.back().append(bytes.data() + used, take);
    remaining_ -= take;
    used += take;
    if (remaining_ == 0) in_field_ = false;
  }
  return used;
}

// Needs a reader that is done() with three bounds, since the indexes are not checked.
HelperRequest request_from(FrameReader& reader) {
  auto& f = reader.fields();
  return HelperRequest{std::move(f[0]), std::move(f[1]), std::move(f[2])};
}

std::optional<HelperReply> reply_from(FrameReader& reader) {
  auto& f = reader.fields();
  // The bound of 4 lets shorter fields through, yet load_le32 reads four bytes.
  if (f[0].size() != 4) return std::nullopt;
  return HelperReply{load_le32(reinterpret_cast<const uint8_t*>(f[0].data())), std::move(f[1]),
                     std::move(f[2])};
}

}  // namespace zul::autoproxy
