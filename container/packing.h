// What packing in memory and packing from file to file share: the padding
// of the last block and the header of a freshly packed object.
#pragma once

#include <cstddef>
#include <cstdint>

#include "container/payload_cipher.h"

namespace zul {

// The padding that follows N plain bytes: 8 - N % 8, so a whole block when
// N is already a multiple of 8.
constexpr uint64_t padding_after(uint64_t n) { return PayloadCipher::kBlock - n % PayloadCipher::kBlock; }

// The last block of a payload: the REST (< 8) remaining plain bytes at
// PLAIN, then the padding bytes; BLOCK receives the 8 plain bytes.
void fill_last_block(const uint8_t* plain, size_t rest, uint8_t (&block)[PayloadCipher::kBlock]);

// Writes the 128-byte header of a packed object into HEADER: the three
// texts, the enciphered flag, PADDED payload bytes, PAYLOAD_CRC (of the
// plain content) and the checksum; every other byte is zero.
void write_packed_header(uint8_t* header, const char* type, const char* description,
                         const char* version, uint32_t padded, uint32_t payload_crc);

}  // namespace zul
