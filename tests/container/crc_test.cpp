// The CRC-32 helper gives zlib's value for every length and alignment,
// also when continued over pieces.
#include <gtest/gtest.h>
#include <zlib.h>

#include "container/checksum.h"
#include "support/test_support.h"

namespace zul::test {
namespace {

TEST(Crc32, MatchesZlibAtEveryLengthAndAlignment) {
  const std::vector<uint8_t> bytes = pattern_bytes(5000, 21);
  for (size_t length = 0; length <= 1100; ++length) {
    for (size_t offset : {0, 1, 7, 15}) {
      const uint32_t seed = uint32_t(length * 2654435761u);
      const uint32_t expected = uint32_t(::crc32(seed, bytes.data() + offset, uInt(length)));
      ASSERT_EQ(crc32_of({bytes.data() + offset, length}, seed), expected)
          << "length " << length << " offset " << offset;
    }
  }
  // Continued over pieces, as the unpacking sink feeds it.
  const uint32_t whole = crc32_of(bytes);
  uint32_t pieces = 0;
  for (size_t at = 0; at < bytes.size(); at += 333)
    pieces = crc32_of({bytes.data() + at, std::min<size_t>(333, bytes.size() - at)}, pieces);
  EXPECT_EQ(pieces, whole);
  EXPECT_EQ(whole, uint32_t(::crc32(0, bytes.data(), uInt(bytes.size()))));
}

}  // namespace
}  // namespace zul::test
