// Fixed-width fields of the package and object headers, byte by byte.
// Headers are always read and written through these helpers, never by
// casting a struct over bytes that came from a file or the network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace zul {

inline uint32_t load_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void store_le32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// The bytes of a header record (ZUL_obj_header, ZUL_package_header), so
// that its fields too are read through the helpers above.
inline const uint8_t* record_bytes(const void* record) {
  return static_cast<const uint8_t*>(record);
}

// Fills a text field of WIDTH bytes as strncpy does: at most WIDTH
// characters of TEXT, then NUL bytes up to the width; a text that fills the
// width has no terminator.  A null TEXT leaves the field all NUL.
inline void store_text_field(uint8_t* field, size_t width, const char* text) {
  size_t n = 0;
  if (text != nullptr)
    while (n < width && text[n] != '\0') ++n;
  if (n != 0) std::memcpy(field, text, n);
  std::memset(field + n, 0, width - n);
}

// The text in a field of WIDTH bytes: up to its first NUL or the width.
inline std::string_view load_text_field(const uint8_t* field, size_t width) {
  size_t n = 0;
  while (n < width && field[n] != 0) ++n;
  return {reinterpret_cast<const char*>(field), n};
}

// Byte offsets of the package header.
namespace pkg {
constexpr size_t kMagic = 0, kVersion = 4, kObjectCount = 12, kPackageLen = 16,
                 kHeaderLen = 20, kCreated = 24, kReserved = 36, kHeaderCrc = 60,
                 kSize = 64;
}  // namespace pkg

// Byte offsets of the object header.
namespace obj {
constexpr size_t kType = 0, kDescription = 4, kVersion = 24, kFlags = 44, kPayloadLen = 48,
                 kHeaderLen = 52, kPackageVersion = 56, kPieceOffset = 72,
                 kVersionNumber = 104, kTotalLen = 112, kPayloadCrc = 120, kHeaderCrc = 124,
                 kSize = 128;
constexpr size_t kTypeWidth = 4, kDescriptionWidth = 20, kVersionWidth = 20,
                 kPackageVersionWidth = 8;
}  // namespace obj

// The payload_len field of an object header record.
template <typename ObjHeader>
uint32_t payload_len_of(const ObjHeader& header) {
  return load_le32(record_bytes(&header) + obj::kPayloadLen);
}

}  // namespace zul
