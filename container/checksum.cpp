/*
 * Computes header checksums by running one CRC over the bytes before the checksum field and on
 * through a shared check word, and stores them in place.
 */
#include "container/checksum.h"

#include <zlib.h>

#include <limits>

#include "container/fields.h"
#include "container/settings.h"

namespace zul {

uint32_t crc32_of(std::span<const uint8_t> bytes, uint32_t crc) {
  // zlib takes a uInt length: feed larger ranges in slices.
  const uint8_t* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    // With a 32-bit uInt, 5 GiB goes in as 4294967295 bytes and then 1073741825.
    uInt n = uInt(std::min<size_t>(left, std::numeric_limits<uInt>::max()));
    crc = uint32_t(::crc32(crc, p, n));
    p += n;
    left -= n;
  }
  return crc;
}

uint32_t package_header_crc(const uint8_t* header) {
  uint32_t crc = crc32_of({header, pkg::kHeaderCrc});
  return crc32_of(shared_settings().package_check_word, crc);
}

uint32_t object_header_crc(const uint8_t* header) {
  uint32_t crc = crc32_of({header, obj::kHeaderCrc});
  return crc32_of(shared_settings().object_check_word, crc);
}

// The old checksum lies outside the summed range, so resealing needs no clearing first.
void seal_object_header(uint8_t* header) {
  store_le32(header + obj::kHeaderCrc, object_header_crc(header));
}

void seal_package_header(uint8_t* header) {
  store_le32(header + pkg::kHeaderCrc, package_header_crc(header));
}

}  // namespace zul
