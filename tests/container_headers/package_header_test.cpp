// The 64-byte package header: its bytes, its checksum and its check.
#include <gtest/gtest.h>
#include <zlib.h>
#include <zul.h>

#include <cstring>
#include <string>

#include "container/fields.h"
#include "container/settings.h"
#include "platform/platform.h"

namespace {

using zul::load_le32;

// These tests read the 64-byte package header as raw bytes, through this view of the struct, so
// that offsets are checked as well as values. The expected checksum is computed here with zlib,
// apart from the library's own calculation. Tests that change a header through the view then show
// what ZUL_verify_package_hdr notices and what it lets pass.
uint8_t* bytes(ZUL_package_header& h) { return reinterpret_cast<uint8_t*>(&h); }

// The checksum as peers compute it: CRC-32 of bytes 0..59, continued over
// the package check word.
uint32_t expected_crc(const uint8_t* h) {
  uLong crc = crc32(0, h, 60);
  const auto& word = zul::shared_settings().package_check_word;
  return uint32_t(crc32(crc, word.data(), uInt(word.size())));
}

TEST(PackageHeader, BytesAndOffsets) {
  ZUL_package_header h;
  // The fill makes the later zero check on bytes 36..59 meaningful: creating the header has to
  // clear them itself.
  std::memset(&h, 0xEE, sizeof h);
  // The time is taken before and after the call because the minute may turn in between. The header
  // must then match one of the two.
  std::string before = zul::platform::format_utc(zul::platform::now(), "%Y%m%d%H%M");
  ASSERT_EQ(ZUL_create_package_hdr(&h, "02050000", 1000, 3), 0);
  std::string after = zul::platform::format_utc(zul::platform::now(), "%Y%m%d%H%M");
  const uint8_t* b = bytes(h);
  EXPECT_EQ(std::memcmp(b, "RZMQ", 4), 0);
  EXPECT_EQ(std::memcmp(b + 4, "02050000", 8), 0);
  EXPECT_EQ(load_le32(b + 12), 3u);
  EXPECT_EQ(load_le32(b + 16), 1000u);
  EXPECT_EQ(load_le32(b + 20), 64u);
  std::string created(reinterpret_cast<const char*>(b + 24), 12);
  for (char c : created) EXPECT_TRUE(c >= '0' && c <= '9') << created;
  EXPECT_TRUE(created == before || created == after) << created;
  for (int i = 36; i < 60; ++i) EXPECT_EQ(b[i], 0) << "offset " << i;
  EXPECT_EQ(load_le32(b + 60), expected_crc(b));
  EXPECT_EQ(ZUL_verify_package_hdr(&h), 0);
}

TEST(PackageHeader, MadeTheOtherWayGivesTheSameChecksum) {
  // Writing the check word into the checksum field and taking the CRC-32 of
  // all 64 bytes gives the same value.
  ZUL_package_header h;
  // The largest length and a count with the top bit set must pass through as plain 32-bit values.
  ASSERT_EQ(ZUL_create_package_hdr(&h, "02050000", 0xFFFFFFFF, 0x80000000), 0);
  uint8_t copy[64];
  std::memcpy(copy, &h, 64);
  std::memcpy(copy + 60, zul::shared_settings().package_check_word.data(), 4);
  EXPECT_EQ(uint32_t(crc32(0, copy, 64)), load_le32(bytes(h) + 60));
}

// Three patterns are tried at each offset: the lowest bit, the highest bit and all eight. Bytes
// 60..63 are included, so a damaged checksum field fails like damaged content.
TEST(PackageHeader, AnySingleByteChangeFailsTheCheck) {
  ZUL_package_header h;
  ASSERT_EQ(ZUL_create_package_hdr(&h, "02050000", 1000, 3), 0);
  for (int i = 0; i < 64; ++i) {
    for (uint8_t flip : {0x01, 0x80, 0xFF}) {
      bytes(h)[i] ^= flip;
      EXPECT_EQ(ZUL_verify_package_hdr(&h), -1) << "offset " << i;
      bytes(h)[i] ^= flip;
    }
  }
  EXPECT_EQ(ZUL_verify_package_hdr(&h), 0);
}

// Once the checksum is recomputed, a header with a wrong magic, length and version passes. A
// result of 0 therefore says only that the bytes fit their checksum, and callers that depend on
// those fields must look at them separately.
TEST(PackageHeader, OnlyTheChecksumIsVerified) {
  ZUL_package_header h;
  ASSERT_EQ(ZUL_create_package_hdr(&h, "02050000", 1000, 3), 0);
  std::memcpy(bytes(h), "XXXX", 4);         // magic
  zul::store_le32(bytes(h) + 20, 999);      // header_len
  std::memcpy(bytes(h) + 4, "99999999", 8);  // version
  EXPECT_EQ(ZUL_verify_package_hdr(&h), -1);
  zul::store_le32(bytes(h) + 60, expected_crc(bytes(h)));
  EXPECT_EQ(ZUL_verify_package_hdr(&h), 0);
}

// Longer text is cut to 8 characters with no terminator, shorter text is padded with NULs, and a
// null version counts as empty text.
TEST(PackageHeader, VersionIsAFixedWidthTextField) {
  struct Case {
    const char* version;
    const char expected[8];
  };
  const Case kCases[] = {
      {"0205000012345", {'0', '2', '0', '5', '0', '0', '0', '0'}},
      {"12345", {'1', '2', '3', '4', '5', 0, 0, 0}},
      {"", {0, 0, 0, 0, 0, 0, 0, 0}},
      {nullptr, {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : kCases) {
    ZUL_package_header h;
    std::memset(&h, 0xEE, sizeof h);
    ASSERT_EQ(ZUL_create_package_hdr(&h, c.version, 1, 1), 0);
    EXPECT_EQ(std::memcmp(bytes(h) + 4, c.expected, 8), 0) << (c.version ? c.version : "null");
    // The object count starts right after the version, so its exact value shows that a
    // 13-character version did not run over into it.
    EXPECT_EQ(std::memcmp(bytes(h) + 12, "\1\0\0\0", 4), 0);
    EXPECT_EQ(ZUL_verify_package_hdr(&h), 0);
  }
}

TEST(PackageHeader, MissingHeader) {
  EXPECT_EQ(ZUL_create_package_hdr(nullptr, "02050000", 0, 0), -1);
  EXPECT_EQ(ZUL_verify_package_hdr(nullptr), -1);
}

}  // namespace
