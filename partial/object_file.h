// Reading and checking the 128-byte header at the start of an object file.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "container/fields.h"
#include "platform/platform.h"
#include "zul.h"

namespace zul::partial {

using HeaderBytes = std::array<uint8_t, obj::kSize>;

static_assert(sizeof(ZUL_obj_header) == obj::kSize, "object header record is 128 bytes");

// Reads the first 128 bytes of FD; false when fewer arrive.
inline bool read_header(int fd, HeaderBytes& header) {
  return platform::read_full(fd, header.data(), header.size()) == ssize_t(header.size());
}

// The bytes as the public record, for the exported header functions.
inline ZUL_obj_header as_record(const HeaderBytes& header) {
  ZUL_obj_header record;
  std::memcpy(&record, header.data(), sizeof record);
  return record;
}

inline bool header_passes(const HeaderBytes& header) {
  ZUL_obj_header record = as_record(header);
  return ZUL_verify_object_hdr(&record) == 0;
}

inline uint32_t field(const HeaderBytes& header, size_t offset) {
  return load_le32(header.data() + offset);
}

// Sets a field and recomputes the header checksum.
inline void set_field(HeaderBytes& header, size_t offset, uint32_t value) {
  store_le32(header.data() + offset, value);
  ZUL_obj_header record = as_record(header);
  store_le32(header.data() + obj::kHeaderCrc, ZUL_calculate_obj_head_chksum(&record));
}

}  // namespace zul::partial
