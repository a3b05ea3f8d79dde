// Unpacking: one object back into its content, in memory or from file to
// file, deciphering and inflating as its flags say, accepted only when the
// content's CRC-32 matches the header.
#include <zul.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "boundary/c_boundary.h"
#include "container/checksum.h"
#include "container/fields.h"
#include "container/payload_cipher.h"
#include "container/payload_sink.h"
#include "platform/platform.h"

namespace zul {
namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

bool header_sound(const uint8_t* header) {
  return object_header_crc(header) == load_le32(header + obj::kHeaderCrc);
}

// An enciphered, stored payload that fits the content block is deciphered
// straight from the caller's bytes into the block, a chunk at a time, with
// the same result as feeding the chunks through a cipher stream: padding
// is looked for in the last chunk, and the bytes it held are zeroed again.
// The sink receives the checksum of the content and moves past it.  False
// when the cipher fails.
bool decipher_stored(const uint8_t* payload, size_t size, uint8_t* out, payload_sink& sink) {
  uint32_t& crc = sink.crc;
  PayloadCipher cipher;
  if (!cipher.ready()) return false;
  size_t checked = 0;  // content bytes already added to the CRC
  size_t last_chunk = 0;
  for (size_t offset = 0; offset < size; offset += last_chunk) {
    last_chunk = std::min(kPayloadChunk, size - offset);
    if (!cipher.decipher(payload + offset, out + offset, last_chunk)) return false;
    // Hold back the last block: it may turn out to be padding.
    const size_t safe = offset + last_chunk >= PayloadCipher::kBlock
                            ? offset + last_chunk - PayloadCipher::kBlock : 0;
    if (safe > checked) {
      crc = crc32_of({out + checked, safe - checked}, crc);
      checked = safe;
    }
  }
  size_t count = size;
  if (size != 0) {
    const uint8_t v = out[size - 1];
    if (v <= PayloadCipher::kBlock && v <= last_chunk &&
        std::all_of(out + size - v, out + size, [v](uint8_t b) { return b == v; })) {
      count -= v;
      std::memset(out + count, 0, v);
    }
  }
  if (count > checked) crc = crc32_of({out + checked, count - checked}, crc);
  sink.cursor = out + count;
  sink.room -= count;
  return true;
}

std::unique_ptr<uint8_t[]> chunk_buffer() {
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[kPayloadChunk]);
}

// CONTENT_LENGTH, when given, receives the number of content bytes at the
// start of the block.
int unpack_in_memory(const uint8_t* object, uint32_t length, unsigned char** out_content,
                     uint32_t* out_length, uint32_t* content_length, ZUL_progress_callback progress) {
  if (object == nullptr || out_content == nullptr || out_length == nullptr) return -1;
  if (length < obj::kSize || !header_sound(object)) return -1;
  // Header fields are 32-bit; compared before any arithmetic on them.
  const uint64_t header_len = load_le32(object + obj::kHeaderLen);
  if (header_len > length) return -1;
  const uint32_t flags = load_le32(object + obj::kFlags);
  const bool compressed = (flags & ZUL_OBJ_COMPRESSED) != 0;
  const bool enciphered = (flags & ZUL_OBJ_ENCIPHERED) != 0;
  const uint8_t* payload = object + header_len;
  const size_t payload_size = size_t(length - header_len);
  const uint64_t payload_len = load_le32(object + obj::kPayloadLen);

  // One byte at least, so that an empty block is still a block.  Not
  // zero-filled up front: that would be a pass over the whole block before
  // the content overwrites it; only the bytes after the content are zeroed.
  std::unique_ptr<uint8_t, FreeDeleter> block(
      static_cast<uint8_t*>(std::malloc(payload_len != 0 ? size_t(payload_len) : 1)));
  if (!block) return -1;
  platform::advise_large_block(block.get(), size_t(payload_len));

  payload_sink sink;
  sink.to_memory(block.get(), size_t(payload_len));
  if (compressed && !sink.start_inflate()) return -1;
  const sink_operation operation = compressed ? inflate_to_sink : store_to_sink;

  if (enciphered && !compressed && payload_size <= payload_len) {
    if (!decipher_stored(payload, payload_size, block.get(), sink)) return -1;
  } else if (enciphered) {
    cipher_stream_ptr stream = make_cipher_stream(operation, sink);
    std::unique_ptr<uint8_t[]> scratch = chunk_buffer();
    if (!stream || !scratch) return -1;
    // Deciphered in a scratch buffer: the caller's bytes stay unchanged.
    for (size_t offset = 0; offset < payload_size;) {
      const size_t n = std::min(kPayloadChunk, payload_size - offset);
      std::memcpy(scratch.get(), payload + offset, n);
      offset += n;
      if (feed_cipher_stream(*stream, {scratch.get(), n}, offset == payload_size) < 0) return -1;
    }
  } else if (operation({payload, payload_size}, sink) < 0) {
    return -1;
  }

  if (sink.crc != load_le32(object + obj::kPayloadCrc)) return -1;
  std::memset(sink.cursor, 0, sink.room);
  if (content_length != nullptr) *content_length = uint32_t(sink.cursor - block.get());
  *out_content = block.release();
  *out_length = uint32_t(payload_len);
  if (progress != nullptr) progress(500);
  return 0;
}

int unpack_file(int input, int output, ZUL_progress_callback progress) {
  if (input < 0 || output < 0) return -1;
  uint8_t header[obj::kSize];
  if (platform::read_full(input, header, sizeof header) != ssize_t(sizeof header)) return -1;
  if (!header_sound(header)) return -1;
  const int64_t size = platform::size_of(input);
  if (size < 0) return -1;
  // The payload runs from offset 128 to the end of the file; the header
  // counts towards the chunks that progress is measured in.
  const uint64_t file_size = uint64_t(size);
  const uint64_t chunks = (file_size + kPayloadChunk - 1) / kPayloadChunk;
  const uint32_t flags = load_le32(header + obj::kFlags);
  const bool compressed = (flags & ZUL_OBJ_COMPRESSED) != 0;
  const bool enciphered = (flags & ZUL_OBJ_ENCIPHERED) != 0;

  payload_sink sink;
  sink.to_file(output);
  if (compressed && !sink.start_inflate()) return -1;
  const sink_operation operation = compressed ? inflate_to_sink : store_to_sink;
  cipher_stream_ptr stream;
  if (enciphered) {
    stream = make_cipher_stream(operation, sink);
    if (!stream) return -1;
  }
  std::unique_ptr<uint8_t[]> buffer = chunk_buffer();
  if (!buffer) return -1;

  uint64_t position = sizeof header;
  for (uint64_t k = 0;; ++k) {
    // Filled to the chunk size unless the file ends, so that a short read
    // never splits a cipher block between chunks.
    const ssize_t got = platform::read_full(input, buffer.get(), kPayloadChunk);
    if (got <= 0) break;
    position += uint64_t(got);
    const std::span<uint8_t> chunk{buffer.get(), size_t(got)};
    const int64_t r = enciphered ? feed_cipher_stream(*stream, chunk, position == file_size)
                                 : operation(chunk, sink);
    if (r < 0) return -1;
    if (progress != nullptr && chunks != 0 && k % 8 == 0) progress(int(500 * k / chunks));
  }

  if (sink.crc != load_le32(header + obj::kPayloadCrc)) return -1;
  if (progress != nullptr) progress(500);
  return 0;
}

int unpack_by_names(const char16_t* input, const char16_t* output,
                    ZUL_progress_callback progress) {
  if (input == nullptr || output == nullptr) return -1;
  platform::Fd in(platform::open_read(input));
  if (!in.valid()) return -1;
  // An input that gives no header (a directory, an empty file) makes no
  // output, as a missing one does.
  uint8_t header[obj::kSize];
  if (platform::read_full(in.get(), header, sizeof header) != ssize_t(sizeof header) ||
      platform::seek(in.get(), 0, SEEK_SET) != 0)
    return -1;
  // Written from its start and not emptied first; kept whatever the result.
  platform::Fd out(platform::open_read_write(output, true, 0700));
  if (!out.valid()) return -1;
  return unpack_file(in.get(), out.get(), progress);
}

}  // namespace
}  // namespace zul

extern "C" {

ZUL_API int ZUL_unpack_obj(const void* object, uint32_t length, unsigned char** out_content,
                           uint32_t* out_length, ZUL_progress_callback progress) {
  if (out_content != nullptr) *out_content = nullptr;
  if (out_length != nullptr) *out_length = 0;
  return zul::boundary::guarded(-1, [&] {
    return zul::unpack_in_memory(static_cast<const uint8_t*>(object), length, out_content,
                                 out_length, nullptr, progress);
  });
}

ZUL_API int ZUL_unpack_obj_content(const void* object, uint32_t length,
                                   unsigned char** out_content, uint32_t* out_length,
                                   uint32_t* out_content_length,
                                   ZUL_progress_callback progress) {
  if (out_content != nullptr) *out_content = nullptr;
  if (out_length != nullptr) *out_length = 0;
  if (out_content_length != nullptr) *out_content_length = 0;
  if (out_content_length == nullptr) return -1;
  return zul::boundary::guarded(-1, [&] {
    return zul::unpack_in_memory(static_cast<const uint8_t*>(object), length, out_content,
                                 out_length, out_content_length, progress);
  });
}

ZUL_API int ZUL_unpack_obj_ff(int input, int output, int /*ignored*/,
                              ZUL_progress_callback progress) {
  return zul::boundary::guarded(-1, [&] { return zul::unpack_file(input, output, progress); });
}

ZUL_API int ZUL_unpack_obj_fnfn(const zul_char16* input, const zul_char16* output, int /*ignored*/,
                                ZUL_progress_callback progress) {
  using zul::platform::u16;
  return zul::boundary::guarded(
      -1, [&] { return zul::unpack_by_names(u16(input), u16(output), progress); });
}

}  // extern "C"
