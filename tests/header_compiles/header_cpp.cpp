// The public header compiles as C++ and gives C the same record layouts.
#include <gtest/gtest.h>
#include <zul.h>

#include <cstddef>

// Checks the public header from C++ against two references. A function compiled as C returns the
// sum of three structure sizes, which must equal the same sum computed here, and the fields of the
// package and object headers are pinned to fixed byte offsets.
extern "C" int zul_header_c_sizes(void);

TEST(PublicHeader, SameLayoutsInCAndCxx) {
  EXPECT_EQ(zul_header_c_sizes(),
            int(sizeof(ZUL_object_storage) + sizeof(ZUL_package) + sizeof(KT_conn)));
}

TEST(PublicHeader, FieldOffsets) {
  EXPECT_EQ(offsetof(ZUL_package_header, magic), 0u);
  EXPECT_EQ(offsetof(ZUL_package_header, version), 4u);
  EXPECT_EQ(offsetof(ZUL_package_header, object_count), 12u);
  EXPECT_EQ(offsetof(ZUL_package_header, package_len), 16u);
  EXPECT_EQ(offsetof(ZUL_package_header, header_len), 20u);
  EXPECT_EQ(offsetof(ZUL_package_header, created), 24u);
  EXPECT_EQ(offsetof(ZUL_package_header, reserved), 36u);
  // Consecutive offsets also pin the space of each field: from 4 to 24 leaves description 20
  // bytes, and growing it by 4 would move version to 28.
  EXPECT_EQ(offsetof(ZUL_obj_header, description), 4u);
  EXPECT_EQ(offsetof(ZUL_obj_header, version), 24u);
  EXPECT_EQ(offsetof(ZUL_obj_header, flags), 44u);
  EXPECT_EQ(offsetof(ZUL_obj_header, payload_len), 48u);
  EXPECT_EQ(offsetof(ZUL_obj_header, header_len), 52u);
  EXPECT_EQ(offsetof(ZUL_obj_header, package_version), 56u);
  EXPECT_EQ(offsetof(ZUL_obj_header, piece_offset), 72u);
  EXPECT_EQ(offsetof(ZUL_obj_header, version_number), 104u);
  EXPECT_EQ(offsetof(ZUL_obj_header, total_len), 112u);
  EXPECT_EQ(offsetof(ZUL_obj_header, payload_crc), 120u);
  EXPECT_EQ(offsetof(ZUL_obj_header, header_crc), 124u);
}
