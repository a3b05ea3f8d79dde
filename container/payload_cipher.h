// The payload cipher: single DES in CBC mode under the shared payload key,
// with the key bytes as the initialisation vector.  One object keeps one
// chain, so a payload may be processed in pieces of whole blocks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zul {

class PayloadCipher {
 public:
  static constexpr size_t kBlock = 8;

  // Key schedule and chain from the payload key in force.
  PayloadCipher();
  // Key schedule and chain from KEY (also the initialisation vector).
  explicit PayloadCipher(const std::array<uint8_t, 8>& key);

  // Enciphers COUNT bytes (a multiple of 8) from IN to OUT, which may be
  // the same; the chain moves on.
  void encipher(const uint8_t* in, uint8_t* out, size_t count);
  // Deciphers COUNT bytes in place; the chain moves on.  A trailing partial
  // block is deciphered as if followed by zero bytes: it yields bytes that
  // are not content, which the content check then refuses.
  void decipher(uint8_t* bytes, size_t count) { decipher(bytes, bytes, count); }
  // The same from IN to OUT, which may be the same; IN is never written.
  void decipher(const uint8_t* in, uint8_t* out, size_t count);

 private:
  // Storage for OpenSSL's DES_key_schedule, kept opaque so that no other
  // file sees the DES header.
  alignas(8) uint8_t schedule_[128];
  std::array<uint8_t, kBlock> chain_;
};

}  // namespace zul
