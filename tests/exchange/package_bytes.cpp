/*
 * Builds object and package bytes for the tests and reads back what a loader or a socket peer
 * leaves. raw_object writes a sealed header and appends the payload; the stored and compressed
 * builders go through it, while enciphered objects come from ZUL_pack_obj, and package puts a
 * header before the joined objects. memory_reader then serves such bytes to the loader, moving the
 * position of the MemoryStream it reaches through its KT_conn. A header field changed by put_le32
 * needs a reseal afterwards, or the header checksum no longer matches.
 */
#include "package_bytes.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "container/checksum.h"
#include "container/fields.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace zul::test {

// Low byte first: 0x01020304 is written as 04 03 02 01. OFFSET + 4 must lie within BYTES.
void put_le32(Bytes& bytes, size_t offset, uint32_t value) {
  store_le32(bytes.data() + offset, value);
}
uint32_t get_le32(const Bytes& bytes, size_t offset) { return load_le32(bytes.data() + offset); }

Bytes to_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

void reseal_object(Bytes& bytes, size_t offset) { seal_object_header(bytes.data() + offset); }
void reseal_package(Bytes& bytes) { seal_package_header(bytes.data()); }

Bytes raw_object(const std::string& type, const Bytes& payload, uint32_t flags,
                 uint32_t payload_crc) {
  Bytes out(obj::kSize, 0);
  std::memcpy(out.data(), type.data(), std::min<size_t>(type.size(), 4));
  store_text_field(out.data() + obj::kDescription, obj::kDescriptionWidth, "test object");
  store_text_field(out.data() + obj::kVersion, obj::kVersionWidth, "00000000002401010000");
  put_le32(out, obj::kFlags, flags);
  put_le32(out, obj::kPayloadLen, uint32_t(payload.size()));
  put_le32(out, obj::kHeaderLen, obj::kSize);
  put_le32(out, obj::kPayloadCrc, payload_crc);
  // Sealed once every header field is set; the payload is not yet there and is covered by its own
  // checksum.
  seal_object_header(out.data());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes stored_object(const std::string& type, const Bytes& content) {
  return raw_object(type, content, 0, crc32_of(content));
}

Bytes compressed_object(const std::string& type, const Bytes& content) {
  // Worst-case room first; compress sets SIZE to the bytes written, and the resize cuts the rest.
  // The checksum is that of CONTENT, not of the zlib stream.
  uLongf size = compressBound(uLong(content.size()));
  Bytes stream(size);
  if (compress(stream.data(), &size, content.data(), uLong(content.size())) != Z_OK)
    throw std::runtime_error("compress failed");
  stream.resize(size);
  return raw_object(type, stream, ZUL_OBJ_COMPRESSED, crc32_of(content));
}

Bytes packed_object(const std::string& type, const Bytes& content) {
  unsigned char* out = nullptr;
  uint32_t len = 0;
  if (ZUL_pack_obj(content.data(), int32_t(content.size()), type.c_str(),
                   ZUL_get_object_desc(type.c_str()), "00000000002401010000", &out, &len) != 0)
    throw std::runtime_error("ZUL_pack_obj failed");
  Bytes bytes(out, out + len);
  // ZUL_pack_obj allocates the block, so it is copied and freed here.
  std::free(out);
  return bytes;
}

Bytes command_object(const std::string& type, const std::string& text) {
  return packed_object(type, to_bytes(text));
}

Bytes package(const std::vector<Bytes>& objects, int64_t count) {
  Bytes body = concat(objects);
  ZUL_package_header header;
  // The length is the true sum even when COUNT is given, so a wrong count is the only mismatch in
  // the header.
  ZUL_create_package_hdr(&header, ZUL_PROTOCOL_VERSION, uint32_t(body.size()),
                         uint32_t(count >= 0 ? count : int64_t(objects.size())));
  Bytes out(sizeof header + body.size());
  std::memcpy(out.data(), &header, sizeof header);
  if (!body.empty()) std::memcpy(out.data() + sizeof header, body.data(), body.size());
  return out;
}

// Keeps a pointer to DATA, which must outlive the stream.
MemoryStream::MemoryStream(const Bytes& data, size_t chunk_size) : bytes(&data), chunk(chunk_size) {
  conn.sock = -1;
}

int ZUL_CALL memory_reader(KT_conn* conn, void* dest, int max) {
  auto* stream = reinterpret_cast<MemoryStream*>(conn);
  ++stream->reads;
  stream->largest_ask = std::max(stream->largest_ask, size_t(max));
  size_t left = stream->bytes->size() - stream->position;
  // Also the answer to an ask of zero or less; the call has been counted by then.
  if (left == 0 || max <= 0) return -4;
  // With 500 bytes left, an ask of 16384 and chunk 127, the read delivers 127.
  size_t n = std::min(left, size_t(max));
  if (stream->chunk != 0) n = std::min(n, stream->chunk);
  std::memcpy(dest, stream->bytes->data() + stream->position, n);
  stream->position += n;
  return int(n);
}

namespace {

// One recv with a deadline; the count, 0 for closed, -1 for time-out/error.
ssize_t recv_within(int sock, void* buf, size_t n, std::chrono::steady_clock::time_point deadline) {
  // The wait is worked out anew each round, so repeated polls cannot stretch past the deadline.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    int r = test::poll_readable(sock, int(left.count()));
    if (r < 0) return -1;
    if (r == 0) continue;
    return platform::sock_recv(sock, buf, n);
  }
}

}  // namespace

bool read_http_message(int sock, HttpMessage& message, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  message.head.clear();
  message.body.clear();
  while (message.head.size() < 8192) {
    char c;
    // One byte at a time, so that no body byte is taken with the head.
    if (recv_within(sock, &c, 1, deadline) != 1) return false;
    message.head.push_back(c);
    if (message.head.size() >= 4 &&
        message.head.compare(message.head.size() - 4, 4, "\r\n\r\n") == 0)
      break;
  }
  size_t at = message.head.find("Content-Length: ");
  if (at == std::string::npos) return false;
  // 16 is the length of the searched text, so the number starts there.
  size_t length = std::strtoul(message.head.c_str() + at + 16, nullptr, 10);
  message.body.resize(length);
  size_t done = 0;
  while (done < length) {
    ssize_t n = recv_within(sock, message.body.data() + done, length - done, deadline);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// A time-out and a close look alike here: both return what has arrived so far.
Bytes read_until_closed(int sock, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  Bytes out;
  uint8_t buf[16384];
  for (;;) {
    ssize_t n = recv_within(sock, buf, sizeof buf, deadline);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

std::string utf8_name(const zul_char16* name) { return platform::to_utf8(platform::u16(name)); }

Bytes slot_file(const ZUL_object_storage& slot) { return read_file(utf8_name(slot.file_name)); }

}  // namespace zul::test
