// The public records must match the wire layout byte for byte.
#include <zul.h>

#include <cstddef>

#include "container/fields.h"

namespace zul {

// Checks at compile time that the public structs agree with the size and offset constants the
// packing code uses to store fields into raw header bytes. Nothing here runs: a member that is
// moved or resized stops the build instead of silently shifting the fields after it.
static_assert(sizeof(ZUL_package_header) == pkg::kSize);
static_assert(offsetof(ZUL_package_header, magic) == pkg::kMagic);
static_assert(offsetof(ZUL_package_header, version) == pkg::kVersion);
static_assert(offsetof(ZUL_package_header, object_count) == pkg::kObjectCount);
static_assert(offsetof(ZUL_package_header, package_len) == pkg::kPackageLen);
static_assert(offsetof(ZUL_package_header, header_len) == pkg::kHeaderLen);
static_assert(offsetof(ZUL_package_header, created) == pkg::kCreated);
static_assert(offsetof(ZUL_package_header, reserved) == pkg::kReserved);
static_assert(offsetof(ZUL_package_header, header_crc) == pkg::kHeaderCrc);

// ZUL_pack_obj_ff copies obj::kSize header bytes straight into the caller's ZUL_obj_header, so a
// smaller struct would be overrun.
static_assert(sizeof(ZUL_obj_header) == obj::kSize);
static_assert(offsetof(ZUL_obj_header, type) == obj::kType);
static_assert(offsetof(ZUL_obj_header, description) == obj::kDescription);
static_assert(offsetof(ZUL_obj_header, version) == obj::kVersion);
static_assert(offsetof(ZUL_obj_header, flags) == obj::kFlags);
static_assert(offsetof(ZUL_obj_header, payload_len) == obj::kPayloadLen);
static_assert(offsetof(ZUL_obj_header, header_len) == obj::kHeaderLen);
static_assert(offsetof(ZUL_obj_header, package_version) == obj::kPackageVersion);
// The reserved members are pinned by plain numbers, which need editing by hand if the layout
// around them moves.
static_assert(offsetof(ZUL_obj_header, reserved1) == 64);
static_assert(offsetof(ZUL_obj_header, piece_offset) == obj::kPieceOffset);
static_assert(offsetof(ZUL_obj_header, reserved2) == 76);
static_assert(offsetof(ZUL_obj_header, version_number) == obj::kVersionNumber);
static_assert(offsetof(ZUL_obj_header, reserved3) == 108);
static_assert(offsetof(ZUL_obj_header, total_len) == obj::kTotalLen);
static_assert(offsetof(ZUL_obj_header, reserved4) == 116);
static_assert(offsetof(ZUL_obj_header, payload_crc) == obj::kPayloadCrc);
static_assert(offsetof(ZUL_obj_header, header_crc) == obj::kHeaderCrc);

static_assert(sizeof(ZUL_package::small_object) == ZUL_SMALL_OBJECT_SIZE);
// Counted in bytes: 256 UTF-16 units make 512. load_into divides by the unit size to get its bound
// back.
static_assert(sizeof(ZUL_object_storage::file_name) == 256 * sizeof(char16_t));

}  // namespace zul
