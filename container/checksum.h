// Header checksums: zlib's CRC-32 over the header bytes before the checksum
// field, continued over the shared check word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zul {

// CRC-32 (zlib, started from 0) of BYTES, continued from CRC.
uint32_t crc32_of(std::span<const uint8_t> bytes, uint32_t crc = 0);

// The checksum that belongs at offset 60 of a 64-byte package header.
uint32_t package_header_crc(const uint8_t* header);
// The checksum that belongs at offset 124 of a 128-byte object header.
uint32_t object_header_crc(const uint8_t* header);
// Recomputes and stores the checksum of a 128-byte object header.
void seal_object_header(uint8_t* header);
// Recomputes and stores the checksum of a 64-byte package header.
void seal_package_header(uint8_t* header);

}  // namespace zul
