// Packing: layout, padding, header fields and failures.
#include <gtest/gtest.h>
#include <openssl/provider.h>
#include <zul.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "container/checksum.h"
#include "container/fields.h"
#include "object_builder.h"
#include "packed.h"
#include "support/test_support.h"

namespace zul::test {
namespace {

// Packs patterned content and checks the result against the expected header fields, the raw DES
// helper and the library's own unpacking. Each SizeCase pairs a content length with the length of
// the whole object, and PackSize runs once for each pair. The other tests cover text fields,
// repeatability, isolation of the OpenSSL provider and refused arguments.
struct SizeCase {
  size_t n;
  uint32_t total;
};
// Printed by its fields: the default would print the padding bytes too.
void PrintTo(const SizeCase& c, std::ostream* os) { *os << "n=" << c.n << " total=" << c.total; }
class PackSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(PackSize, HeaderAndPaddedPayload) {
  const auto [n, total] = GetParam();
  const Bytes data = pattern_bytes(n, 7);
  Packed packed;
  pack(packed, data);
  ASSERT_EQ(packed.result, 0);
  ASSERT_EQ(packed.length, total);
  const uint8_t* h = packed.object;

  EXPECT_EQ(load_le32(h + obj::kFlags), 0x10000u);
  // The payload length includes the padding but not the header: 13 bytes of content give a total
  // of 144 and a payload_len of 16.
  EXPECT_EQ(load_le32(h + obj::kPayloadLen), total - 128);
  EXPECT_EQ(load_le32(h + obj::kHeaderLen), 128u);
  // The CRC covers the data before padding, so it differs from a checksum of the deciphered
  // payload; empty data has CRC 0.
  EXPECT_EQ(load_le32(h + obj::kPayloadCrc), n == 0 ? 0u : crc_of(data));
  EXPECT_EQ(load_le32(h + obj::kHeaderCrc), object_header_crc(h));
  ZUL_obj_header header;
  std::memcpy(&header, h, sizeof header);
  EXPECT_EQ(ZUL_verify_object_hdr(&header), 0);
  EXPECT_EQ(ZUL_calculate_obj_head_chksum(&header), header.header_crc);
  // package_version, piece_offset, version_number, total_len and every
  // reserved byte stay zero.
  for (size_t i = obj::kPackageVersion; i < obj::kPayloadCrc; ++i) EXPECT_EQ(h[i], 0) << i;

  // One CBC pass over the payload gives the data, then p bytes of value p.
  const Bytes plain = des_cbc(Bytes(h + 128, h + total), false);
  EXPECT_EQ(plain, padded(data));

  unsigned char* content = nullptr;
  uint32_t content_len = 0;
  ASSERT_EQ(ZUL_unpack_obj(packed.object, packed.length, &content, &content_len, nullptr), 0);
  // Unpacking reports the padded length, so 13 bytes of content come back with content_len 16 and
  // only the first n bytes are compared with the data.
  EXPECT_EQ(content_len, total - 128);
  EXPECT_EQ(Bytes(content, content + n), data);
  // The rest of the block is defined: zero.
  for (size_t i = n; i < content_len; ++i) EXPECT_EQ(content[i], 0) << i;
  std::free(content);
}

// Each total is 128 plus n raised to the next multiple of 8, with a full extra block when n is
// already one. So 0 gives 136, 8 and 13 both give 144, and 200003 gives 128 + 200008.
INSTANTIATE_TEST_SUITE_P(Lengths, PackSize,
                         ::testing::Values(SizeCase{0, 136}, SizeCase{8, 144}, SizeCase{13, 144},
                                           SizeCase{65536, 128 + 65544},
                                           SizeCase{200003, 128 + 200008}));

TEST(Pack, TextFieldsAreCutToTheirWidth) {
  Packed packed;
  // Every text is too long for its field: 5 characters for 4 bytes, 25 for 20 and 22 for 20.
  // Packing must cut them and still succeed.
  pack(packed, pattern_bytes(5), "ZULRX", "ABCDEFGHIJKLMNOPQRSTUVWXY", "0123456789012345678901");
  ASSERT_EQ(packed.result, 0);
  const uint8_t* h = packed.object;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h), 4), "ZULR");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h + 4), 20), "ABCDEFGHIJKLMNOPQRST");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h + 24), 20), "01234567890123456789");
  EXPECT_EQ(load_le32(h + obj::kFlags), 0x10000u);  // the text did not run on

  // Texts shorter than their field are filled up with zero bytes, and an empty description leaves
  // all 20 bytes zero.
  Packed short_texts;
  pack(short_texts, {}, "AB", "", "1");
  ASSERT_EQ(short_texts.result, 0);
  const Bytes expected_type = {'A', 'B', 0, 0};
  EXPECT_EQ(Bytes(short_texts.object, short_texts.object + 4), expected_type);
  EXPECT_EQ(Bytes(short_texts.object + 4, short_texts.object + 24), Bytes(20, 0));
}

// Repeatable output is possible because the payload key also serves as the initialisation vector,
// so no random value enters the object.
TEST(Pack, SameInputGivesTheSameBlock) {
  const Bytes data = pattern_bytes(1000, 3);
  Packed a, b;
  pack(a, data);
  pack(b, data);
  ASSERT_EQ(a.result, 0);
  ASSERT_EQ(b.result, 0);
  EXPECT_EQ(a.bytes(), b.bytes());
}

// The cipher's provider is loaded where only the library sees it: the
// application's default OpenSSL context gains nothing.
TEST(Pack, TheDefaultOpenSslContextIsLeftAlone) {
  const Bytes data = pattern_bytes(100, 5);
  Packed packed;
  pack(packed, data);
  ASSERT_EQ(packed.result, 0);
  unsigned char* content = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(ZUL_unpack_obj(packed.object, packed.length, &content, &length, nullptr), 0);
  ASSERT_GE(length, data.size());  // the padded payload's length
  EXPECT_EQ(Bytes(content, content + data.size()), data);
  std::free(content);
  // Asked only after a pack and an unpack, when the cipher has run in both directions. The null
  // context means the application's default one.
  EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "legacy"), 0);
}

TEST(Pack, MissingOrBadArgumentsFailWithOutputsCleared) {
  const Bytes data = pattern_bytes(16);
  struct Case {
    const char* name;
    const void* data;
    int32_t length;
    const char *type, *description, *version;
    bool object_given, length_given;
  };
  // Each case spoils one argument and keeps the others good, so a refusal can be traced to that
  // argument.
  const Case cases[] = {
      {"no type", data.data(), 16, nullptr, "d", "v", true, true},
      {"no description", data.data(), 16, "DFSA", nullptr, "v", true, true},
      {"no version", data.data(), 16, "DFSA", "d", nullptr, true, true},
      {"negative length", data.data(), -1, "DFSA", "d", "v", true, true},
      {"no data", nullptr, 5, "DFSA", "d", "v", true, true},
      {"no object out", data.data(), 16, "DFSA", "d", "v", false, true},
      {"no length out", data.data(), 16, "DFSA", "d", "v", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned char sentinel = 0;
    // Both outputs start with values a refusal must replace; otherwise an untouched pointer or
    // length would pass for a cleared one.
    unsigned char* object = &sentinel;
    uint32_t length = 77;
    EXPECT_EQ(ZUL_pack_obj(c.data, c.length, c.type, c.description, c.version,
                           c.object_given ? &object : nullptr, c.length_given ? &length : nullptr),
              -1);
    // When one output pointer is missing, the other output must still be cleared.
    if (c.object_given) {
      EXPECT_EQ(object, nullptr);
    }
    if (c.length_given) {
      EXPECT_EQ(length, 0u);
    }
  }
  // No data is fine when there is nothing to pack.
  Packed empty;
  // A null data pointer is refused with length 5 above but accepted with length 0. The object is
  // then the 128-byte header and one block of padding, 136 bytes.
  EXPECT_EQ(ZUL_pack_obj(nullptr, 0, "DFSA", "d", "v", &empty.object, &empty.length), 0);
  EXPECT_EQ(empty.length, 136u);
}

}  // namespace
}  // namespace zul::test
