// The payload cipher: single DES in CBC mode under the shared payload key,
// with the key bytes as the initialisation vector.  One object keeps one
// chain, so a payload may be processed in pieces of whole blocks.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace zul {

class PayloadCipher {
 public:
  static constexpr size_t kBlock = 8;

  // Chain from the payload key in force.
  PayloadCipher();
  // Chain from KEY (also the initialisation vector).
  explicit PayloadCipher(const std::array<uint8_t, 8>& key);
  ~PayloadCipher();
  PayloadCipher(const PayloadCipher&) = delete;
  PayloadCipher& operator=(const PayloadCipher&) = delete;

  // False when the cipher could not be set up (its provider is missing, or
  // memory ran out); every call then fails.
  bool ready() const { return context_ != nullptr; }

  // Enciphers COUNT bytes (a multiple of 8) from IN to OUT, which may be
  // the same; the chain moves on.  False when the cipher fails.
  bool encipher(const uint8_t* in, uint8_t* out, size_t count);
  // Deciphers COUNT bytes in place; the chain moves on.  A trailing partial
  // block is deciphered as if followed by zero bytes: it yields bytes that
  // are not content, which the content check then refuses.
  bool decipher(uint8_t* bytes, size_t count) { return decipher(bytes, bytes, count); }
  // The same from IN to OUT, which may be the same; IN is never written.
  bool decipher(const uint8_t* in, uint8_t* out, size_t count);

 private:
  bool run(const uint8_t* in, uint8_t* out, size_t count, int direction);

  EVP_CIPHER_CTX* context_ = nullptr;
  std::array<uint8_t, 8> key_;
  int direction_ = -1;  // 1 enciphering, 0 deciphering, -1 not yet started
};

}  // namespace zul
