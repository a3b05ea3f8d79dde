// Making, checking and taking apart the package and object headers.
#include <zul.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <string>

#include "container/checksum.h"
#include "container/fields.h"
#include "platform/platform.h"

namespace zul {

namespace {

// atoi over WIDTH characters of FIELD taken as a text of their own.
int read_decimal(const uint8_t* field, size_t width) {
  // The zeroed buffer leaves a terminator after the widths used here, 2 and 3. Text without
  // leading digits reads as 0.
  char text[8] = {};
  store_text_field(reinterpret_cast<uint8_t*>(text), width, reinterpret_cast<const char*>(field));
  return std::atoi(text);
}

// Fills 18 bytes: 8 + 4 + 3 + 2 characters and a final NUL. The last two parts swap their order in
// the version field: one ending in "pqrst" contributes "rst" and then "pq". A short part is filled
// with NULs, so the result may hold NULs before its end.
void write_identity(const uint8_t* h, char* identity) {
  auto out = reinterpret_cast<uint8_t*>(identity);
  auto text = [h](size_t offset) { return reinterpret_cast<const char*>(h + offset); };
  store_text_field(out + 0, 8, text(obj::kPackageVersion));
  store_text_field(out + 8, 4, text(obj::kType));
  store_text_field(out + 12, 3, text(obj::kVersion + 17));
  store_text_field(out + 15, 2, text(obj::kVersion + 15));
  out[17] = 0;
}

}  // namespace

}  // namespace zul

using namespace zul;

extern "C" {

ZUL_API int ZUL_create_package_hdr(ZUL_package_header* header, const char* version,
                                   uint32_t package_len, uint32_t object_count) {
  if (header == nullptr) return ZUL_E_FAIL;
  // The header is built in a local buffer and copied out once sealed, so the caller's record never
  // holds a half-made one.
  uint8_t h[pkg::kSize] = {};
  std::memcpy(h + pkg::kMagic, "RZMQ", 4);
  store_text_field(h + pkg::kVersion, 8, version);
  store_le32(h + pkg::kObjectCount, object_count);
  store_le32(h + pkg::kPackageLen, package_len);
  store_le32(h + pkg::kHeaderLen, pkg::kSize);
  // An exception must not leave a C function. The text is 4 + 2 + 2 + 2 + 2 = 12 characters, which
  // fills the field and leaves no terminator.
  try {
    std::string created = platform::format_utc(platform::now(), "%Y%m%d%H%M");
    store_text_field(h + pkg::kCreated, 12, created.c_str());
  } catch (...) {
    // No time text could be made: the field stays zero.
  }
  // Sealed last, because the checksum covers the creation time and the other fields.
  seal_package_header(h);
  std::memcpy(header, h, sizeof h);
  return ZUL_OK;
}

// Compares the stored checksum with a fresh one; the magic and the lengths are not examined here.
ZUL_API int ZUL_verify_package_hdr(const ZUL_package_header* header) {
  if (header == nullptr) return ZUL_E_FAIL;
  const uint8_t* h = record_bytes(header);
  return load_le32(h + pkg::kHeaderCrc) == package_header_crc(h) ? ZUL_OK : ZUL_E_FAIL;
}

ZUL_API int ZUL_verify_object_hdr(const ZUL_obj_header* header) {
  if (header == nullptr) return ZUL_E_FAIL;
  const uint8_t* h = record_bytes(header);
  return load_le32(h + obj::kHeaderCrc) == object_header_crc(h) ? ZUL_OK : ZUL_E_FAIL;
}

// Returns the checksum the header should carry, without comparing it to the stored one or changing
// the record.
ZUL_API uint32_t ZUL_calculate_obj_head_chksum(const ZUL_obj_header* header) {
  if (header == nullptr) return 0;
  return object_header_crc(record_bytes(header));
}

ZUL_API int ZUL_break_obj_header(const ZUL_obj_header* header, char* identity, int size,
                                 int* major, int* minor) {
  if (header == nullptr) return ZUL_E_FAIL;
  const uint8_t* h = record_bytes(header);
  // The identity is written only for a size of exactly 18; with another size it is left untouched
  // and the call still succeeds.
  if (identity != nullptr && size == 18) write_identity(h, identity);

  // A nonzero number holds major in its high half and minor in its low half: 0x00020005 gives 2
  // and 5. Zero falls back to the version text, where "02005" gives the same pair.
  uint32_t number = load_le32(h + obj::kVersionNumber);
  int high, low;
  if (number != 0) {
    high = int(number >> 16);
    low = int(number & 0xFFFF);
  } else {
    // The mask keeps the result within 16 bits, as in the numeric form: the text "-1" becomes
    // 65535.
    high = read_decimal(h + obj::kVersion, 2) & 0xFFFF;
    low = read_decimal(h + obj::kVersion + 2, 3) & 0xFFFF;
  }
  if (major != nullptr) *major = high;
  if (minor != nullptr) *minor = low;
  return ZUL_OK;
}

// The records' layout is the headers' own, field for field (pinned in
// layout.cpp), and their numbers are little-endian as on the wire, so a
// header is decoded and encoded as it stands.
static_assert(std::endian::native == std::endian::little, "records hold the headers' bytes");
// Copies the first 128 bytes and ignores the rest, so a longer buffer is accepted. The source
// needs no alignment. The checksum is not checked here; ZUL_verify_object_hdr does that.
ZUL_API int ZUL_decode_obj_header(const void* bytes, uint32_t length, ZUL_obj_header* header) {
  if (bytes == nullptr || header == nullptr || length < obj::kSize) return ZUL_E_FAIL;
  std::memcpy(header, bytes, obj::kSize);
  return ZUL_OK;
}

// Copies the record as it stands, stored checksum included, so a changed field needs a new
// checksum before encoding.
ZUL_API int ZUL_encode_obj_header(const ZUL_obj_header* header, void* bytes, uint32_t length) {
  if (header == nullptr || bytes == nullptr || length < obj::kSize) return ZUL_E_FAIL;
  std::memcpy(bytes, header, obj::kSize);
  return ZUL_OK;
}

ZUL_API int ZUL_decode_package_hdr(const void* bytes, uint32_t length, ZUL_package_header* header) {
  if (bytes == nullptr || header == nullptr || length < pkg::kSize) return ZUL_E_FAIL;
  std::memcpy(header, bytes, pkg::kSize);
  return ZUL_OK;
}

}  // extern "C"
