// DES-CBC through EVP.  Single DES lives in OpenSSL's legacy provider; it is
// loaded into a library context of our own, so that the process's default
// context, and what the application configured there, stay untouched.
#include "container/payload_cipher.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>

#include "container/settings.h"

namespace zul {

namespace {

// The fetched cipher, made once and kept until the process ends.  A
// failed attempt (no provider module, no memory) is not remembered: the
// next cipher tries again.
const EVP_CIPHER* des_cbc() {
  static std::atomic<EVP_CIPHER*> cipher{nullptr};
  static std::mutex making;
  if (EVP_CIPHER* c = cipher.load(std::memory_order_acquire)) return c;
  std::lock_guard<std::mutex> lock(making);
  if (EVP_CIPHER* c = cipher.load(std::memory_order_relaxed)) return c;
  OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
  if (context == nullptr) return nullptr;
  EVP_CIPHER* fetched = nullptr;
  if (OSSL_PROVIDER_load(context, "legacy") != nullptr)
    fetched = EVP_CIPHER_fetch(context, "DES-CBC", nullptr);
  if (fetched == nullptr) {
    OSSL_LIB_CTX_free(context);  // unloads the provider too
    return nullptr;
  }
  // The context and its provider stay loaded with the cipher.
  cipher.store(fetched, std::memory_order_release);
  return fetched;
}

}  // namespace

PayloadCipher::PayloadCipher() : PayloadCipher(shared_settings().payload_key) {}

PayloadCipher::PayloadCipher(const std::array<uint8_t, 8>& key) : key_(key) {
  if (des_cbc() != nullptr) context_ = EVP_CIPHER_CTX_new();
}

PayloadCipher::~PayloadCipher() { EVP_CIPHER_CTX_free(context_); }

bool PayloadCipher::run(const uint8_t* in, uint8_t* out, size_t count, int direction) {
  if (context_ == nullptr) return false;
  if (direction != direction_) {
    // The chain goes on from where it stood: the key at the start, the
    // last cipher block after a change of direction.
    std::array<uint8_t, kBlock> chain = key_;
    if (direction_ != -1 && EVP_CIPHER_CTX_get_updated_iv(context_, chain.data(), kBlock) != 1)
      return false;
    // The key is used as it stands: parity is ignored, weak keys are not
    // refused.  Payloads are padded before they get here.
    if (EVP_CipherInit_ex2(context_, des_cbc(), key_.data(), chain.data(), direction, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(context_, 0) != 1)
      return false;
    direction_ = direction;
  }
  // EVP takes an int count: larger ranges go in whole-block pieces.
  constexpr size_t kMaxPiece = size_t(INT_MAX) & ~(kBlock - 1);
  while (count > 0) {
    const size_t piece = count < kMaxPiece ? count : kMaxPiece;
    int written = 0;
    if (EVP_CipherUpdate(context_, out, &written, in, int(piece)) != 1 || size_t(written) != piece)
      return false;
    in += piece;
    out += piece;
    count -= piece;
  }
  return true;
}

bool PayloadCipher::encipher(const uint8_t* in, uint8_t* out, size_t count) {
  return run(in, out, count & ~(kBlock - 1), 1);
}

bool PayloadCipher::decipher(const uint8_t* in, uint8_t* out, size_t count) {
  const size_t whole = count & ~(kBlock - 1);
  if (!run(in, out, whole, 0)) return false;
  const size_t tail = count - whole;
  if (tail != 0) {
    // Never read past the caller's bytes: finish the partial block in a
    // zero-filled scratch block.
    uint8_t block[kBlock] = {};
    std::memcpy(block, in + whole, tail);
    if (!run(block, block, kBlock, 0)) return false;
    std::memcpy(out + whole, block, tail);
  }
  return true;
}

}  // namespace zul
