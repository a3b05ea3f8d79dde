// DES-CBC through OpenSSL's single-DES routines.  They are deprecated in
// OpenSSL 3 but are the only ones that give plain single DES without the
// legacy provider; the deprecation is silenced here and nowhere else.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "container/payload_cipher.h"

#include <openssl/des.h>

#include <climits>
#include <cstring>
#include <new>

#include "container/settings.h"

namespace zul {

namespace {

DES_key_schedule* schedule_of(uint8_t* storage) {
  return std::launder(reinterpret_cast<DES_key_schedule*>(storage));
}

// DES_ncbc_encrypt takes a long count; split counts it cannot take.
void run_cbc(const uint8_t* in, uint8_t* out, size_t count, DES_key_schedule* ks,
             uint8_t* chain, int direction) {
  constexpr size_t kMaxPiece = size_t(LONG_MAX) & ~size_t(7);
  while (count > 0) {
    size_t piece = count < kMaxPiece ? count : kMaxPiece;
    DES_ncbc_encrypt(in, out, long(piece), ks, reinterpret_cast<DES_cblock*>(chain), direction);
    in += piece;
    out += piece;
    count -= piece;
  }
}

}  // namespace

PayloadCipher::PayloadCipher() : PayloadCipher(shared_settings().payload_key) {}

PayloadCipher::PayloadCipher(const std::array<uint8_t, 8>& key) : chain_(key) {
  static_assert(sizeof(DES_key_schedule) <= sizeof(schedule_));
  static_assert(alignof(DES_key_schedule) <= 8);
  DES_cblock key_block;
  std::memcpy(key_block, key.data(), sizeof key_block);
  // The key is used as it stands: parity is ignored, weak keys are not refused.
  DES_set_key_unchecked(&key_block, new (schedule_) DES_key_schedule);
}

void PayloadCipher::encipher(const uint8_t* in, uint8_t* out, size_t count) {
  run_cbc(in, out, count & ~size_t(7), schedule_of(schedule_), chain_.data(), DES_ENCRYPT);
}

void PayloadCipher::decipher(const uint8_t* in, uint8_t* out, size_t count) {
  const size_t whole = count & ~size_t(7);
  run_cbc(in, out, whole, schedule_of(schedule_), chain_.data(), DES_DECRYPT);
  const size_t tail = count - whole;
  if (tail != 0) {
    // Never read past the caller's bytes: finish the partial block in a
    // zero-filled scratch block.
    uint8_t block[kBlock] = {};
    std::memcpy(block, in + whole, tail);
    run_cbc(block, block, kBlock, schedule_of(schedule_), chain_.data(), DES_DECRYPT);
    std::memcpy(out + whole, block, tail);
  }
}

}  // namespace zul
