// Objects made by hand, independently of the packing code: raw DES-CBC under
// the payload key, zlib's compress(), and a header sealed with the shared
// checksum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zul::test {

using Bytes = std::vector<uint8_t>;

// One CBC pass with the payload key as key and initialisation vector.
Bytes des_cbc(const Bytes& bytes, bool encipher);
// BYTES followed by p = 8 - size % 8 bytes of value p.
Bytes padded(const Bytes& bytes);
Bytes zlib_compress(const Bytes& bytes);
uint32_t crc_of(const Bytes& bytes);

struct HeaderFields {
  uint32_t flags = 0;
  uint32_t payload_len = 0;
  uint32_t header_len = 128;
  uint32_t payload_crc = 0;
};
// A sealed 128-byte header with FIELDS (type "DFSA"), followed by PAYLOAD.
Bytes make_object(const HeaderFields& fields, const Bytes& payload);
// An object whose payload is CONTENT as FLAGS say: compressed first, then
// padded and enciphered; payload_len is the payload's size.
Bytes object_of(uint32_t flags, const Bytes& content);

// Refuses every calloc of more than LIMIT bytes until reset (0: none).
void refuse_malloc_above(size_t limit);

}  // namespace zul::test
