// Raw DES for building and reading objects in tests; the library's own
// cipher is never used here, so the two check each other.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "object_builder.h"

#include <openssl/des.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <stdexcept>

#include "container/checksum.h"
#include "container/fields.h"
#include "container/settings.h"

namespace zul::test {

// Builds objects from raw OpenSSL DES and zlib calls: object_of transforms the content as its
// flags ask, and make_object puts a sealed header in front. des_cbc needs whole 8-byte blocks,
// because its output buffer is exactly as long as its input. A malloc wrapper at the end lets
// tests make large allocations fail.
Bytes des_cbc(const Bytes& bytes, bool encipher) {
  const auto& key = zul::shared_settings().payload_key;
  DES_cblock k, iv;
  std::memcpy(k, key.data(), 8);
  // DES_ncbc_encrypt updates iv as it goes, so each call starts from a fresh copy.
  std::memcpy(iv, key.data(), 8);
  DES_key_schedule ks;
  DES_set_key_unchecked(&k, &ks);
  Bytes out(bytes.size());
  if (!bytes.empty())
    DES_ncbc_encrypt(bytes.data(), out.data(), long(bytes.size()), &ks, &iv,
                     encipher ? DES_ENCRYPT : DES_DECRYPT);
  return out;
}

Bytes padded(const Bytes& bytes) {
  Bytes out = bytes;
  // p is never 0: 13 bytes gain three 3s, while 16 bytes gain a whole block of eight 8s.
  const size_t p = 8 - bytes.size() % 8;
  out.insert(out.end(), p, uint8_t(p));
  return out;
}

Bytes zlib_compress(const Bytes& bytes) {
  uLongf size = compressBound(uLong(bytes.size()));
  Bytes out(size);
  if (compress(out.data(), &size, bytes.data(), uLong(bytes.size())) != Z_OK)
    throw std::runtime_error("compress");
  // compress() has lowered size from the upper bound to the bytes really written.
  out.resize(size);
  return out;
}

uint32_t crc_of(const Bytes& bytes) { return zul::crc32_of(bytes); }

Bytes make_object(const HeaderFields& f, const Bytes& payload) {
  Bytes object(128, 0);
  std::memcpy(object.data(), "DFSA", 4);
  zul::store_le32(&object[zul::obj::kFlags], f.flags);
  zul::store_le32(&object[zul::obj::kPayloadLen], f.payload_len);
  zul::store_le32(&object[zul::obj::kHeaderLen], f.header_len);
  zul::store_le32(&object[zul::obj::kPayloadCrc], f.payload_crc);
  // Sealing comes last because the checksum must cover the fields stored above.
  zul::seal_object_header(object.data());
  object.insert(object.end(), payload.begin(), payload.end());
  return object;
}

Bytes object_of(uint32_t flags, const Bytes& content) {
  Bytes payload = content;
  if (flags & 1u) payload = zlib_compress(payload);
  if (flags & 0x10000u) payload = des_cbc(padded(payload), true);
  // The CRC is taken over the original content, not over the compressed or enciphered payload.
  return make_object({flags, uint32_t(payload.size()), 128, crc_of(content)}, payload);
}

namespace {
std::atomic<size_t> malloc_limit{0};
}

void refuse_malloc_above(size_t limit) { malloc_limit = limit; }

}  // namespace zul::test

extern "C" void* __real_malloc(size_t size);
extern "C" void* __wrap_malloc(size_t size) {
  const size_t limit = zul::test::malloc_limit.load();
  // A request of exactly the limit still passes; a larger one gets the null pointer of an
  // exhausted heap.
  if (limit != 0 && size > limit) return nullptr;
  return __real_malloc(size);
}
