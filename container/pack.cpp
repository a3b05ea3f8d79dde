// Packing: plain bytes into one object, a 128-byte header followed by the
// padded, enciphered payload.
#include <zul.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "boundary/c_boundary.h"
#include "container/checksum.h"
#include "container/fields.h"
#include "container/packing.h"
#include "container/payload_cipher.h"
#include "platform/platform.h"

namespace zul {

void fill_last_block(const uint8_t* plain, size_t rest, uint8_t (&block)[PayloadCipher::kBlock]) {
  if (rest != 0) std::memcpy(block, plain, rest);
  std::memset(block + rest, int(padding_after(rest)), PayloadCipher::kBlock - rest);
}

void write_packed_header(uint8_t* header, const char* type, const char* description,
                         const char* version, uint32_t padded, uint32_t payload_crc) {
  std::memset(header, 0, obj::kSize);
  store_text_field(header + obj::kType, obj::kTypeWidth, type);
  store_text_field(header + obj::kDescription, obj::kDescriptionWidth, description);
  store_text_field(header + obj::kVersion, obj::kVersionWidth, version);
  store_le32(header + obj::kFlags, ZUL_OBJ_ENCIPHERED);
  store_le32(header + obj::kPayloadLen, padded);
  store_le32(header + obj::kHeaderLen, obj::kSize);
  store_le32(header + obj::kPayloadCrc, payload_crc);
  seal_object_header(header);
}

namespace {

int pack(const uint8_t* data, int32_t length, const char* type, const char* description,
         const char* version, unsigned char** out_object, uint32_t* out_length) {
  if (type == nullptr || description == nullptr || version == nullptr || out_object == nullptr ||
      out_length == nullptr || length < 0 || (data == nullptr && length != 0))
    return -1;

  // n + p is n + 8 rounded down to a multiple of 8: a whole block of
  // padding when n is already a multiple of 8.
  const uint64_t n = uint64_t(length);
  const uint64_t padding = padding_after(n);
  const uint64_t padded = n + padding;
  const uint64_t total = obj::kSize + padded;
  if (total > std::numeric_limits<uint32_t>::max()) return -1;

  PayloadCipher cipher;
  if (!cipher.ready()) return -1;
  auto* block = static_cast<uint8_t*>(std::malloc(size_t(total)));
  if (block == nullptr) return -1;

  platform::advise_large_block(block, size_t(total));

  // CRC and cipher walk the data together, a cache-sized piece at a time,
  // so that it is read from memory once.
  constexpr size_t kPiece = 64 * 1024;
  bool ciphered = true;
  uint32_t payload_crc = 0;
  const size_t whole = size_t(n) & ~size_t(PayloadCipher::kBlock - 1);
  uint8_t* payload = block + obj::kSize;
  for (size_t offset = 0; offset < whole;) {
    const size_t piece = std::min(kPiece, whole - offset);
    payload_crc = crc32_of({data + offset, piece}, payload_crc);
    ciphered = ciphered && cipher.encipher(data + offset, payload + offset, piece);
    offset += piece;
  }
  // The last block: the remaining data bytes, then the padding.  The
  // caller's bytes are never written.
  uint8_t last[PayloadCipher::kBlock];
  const size_t rest = size_t(n) - whole;
  fill_last_block(data + whole, rest, last);
  if (rest != 0) payload_crc = crc32_of({last, rest}, payload_crc);
  ciphered = ciphered && cipher.encipher(last, payload + whole, sizeof last);
  if (!ciphered) {
    std::free(block);
    return -1;
  }

  write_packed_header(block, type, description, version, uint32_t(padded), payload_crc);

  *out_object = block;
  *out_length = uint32_t(total);
  return 0;
}

}  // namespace
}  // namespace zul

extern "C" ZUL_API int ZUL_pack_obj(const void* data, int32_t length, const char* type,
                                    const char* description, const char* version,
                                    unsigned char** out_object, uint32_t* out_length) {
  if (out_object != nullptr) *out_object = nullptr;
  if (out_length != nullptr) *out_length = 0;
  // Nothing inside throws; the boundary stays exception-free regardless.
  return zul::boundary::guarded(-1, [&] {
    return zul::pack(static_cast<const uint8_t*>(data), length, type, description, version,
                     out_object, out_length);
  });
}
