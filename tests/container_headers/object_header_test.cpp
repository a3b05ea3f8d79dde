// The 128-byte object header: checksum, identity and versions.
#include <gtest/gtest.h>
#include <zlib.h>
#include <zul.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "container/fields.h"
#include "container/settings.h"

namespace {

using zul::store_le32;

// These tests pin down the 128-byte object header from three sides: its checksum, the version and
// identity that ZUL_break_obj_header takes from it, and the codec between header bytes and
// ZUL_obj_header. Header is the shared builder: it starts as zeros, its setters write straight
// into the struct's bytes by offset, and they return the object so that calls can be chained.
// seal() has to come last in a chain, since it computes the checksum over what is there at that
// moment. The codec tests at the end use plain byte vectors instead, with a different number in
// each numeric field.
struct Header {
  ZUL_obj_header h;
  // Zeros matter to the tests: an unset text field reads as empty, an unset version number is 0,
  // which makes the version text count, and an unsealed header carries a checksum of 0.
  Header() { std::memset(&h, 0, sizeof h); }
  uint8_t* b() { return reinterpret_cast<uint8_t*>(&h); }
  Header& text(size_t offset, size_t width, const char* value) {
    zul::store_text_field(b() + offset, width, value);
    return *this;
  }
  Header& version(const char* v) { return text(zul::obj::kVersion, 20, v); }
  Header& number(uint32_t v) {
    store_le32(b() + zul::obj::kVersionNumber, v);
    return *this;
  }
  // Sealed as packing does: check word in place, CRC-32 of all 128 bytes.
  Header& seal() {
    // The order of these two steps counts: the check word must sit in bytes 124..127 while the CRC
    // runs, and the result then replaces it in the same four bytes.
    std::memcpy(b() + 124, zul::shared_settings().object_check_word.data(), 4);
    store_le32(b() + 124, uint32_t(crc32(0, b(), 128)));
    return *this;
  }
};

TEST(ObjectHeader, ChecksumMatchesTheSealedHeader) {
  Header x;
  x.text(0, 4, "DFSC").text(4, 20, "Pattern Pack C").version("00000000002402030905");
  store_le32(x.b() + 44, ZUL_OBJ_ENCIPHERED);
  store_le32(x.b() + 48, 4096);
  store_le32(x.b() + 52, 128);
  store_le32(x.b() + 120, 0xDEADBEEF);
  x.seal();
  uint32_t stored = zul::load_le32(x.b() + 124);
  // The checksum field already holds the finished CRC here, so equality also shows that the
  // calculation puts the check word in that field's place and does not read what is stored there.
  EXPECT_EQ(ZUL_calculate_obj_head_chksum(&x.h), stored);
  EXPECT_EQ(ZUL_verify_object_hdr(&x.h), 0);

  // The computation is CRC-32 of bytes 0..123 continued over the word.
  const auto& word = zul::shared_settings().object_check_word;
  // Passing the first CRC as the start value continues it, so this equals one CRC over 124 header
  // bytes followed by the 4 bytes of the word.
  uLong crc = crc32(crc32(0, x.b(), 124), word.data(), 4);
  EXPECT_EQ(stored, uint32_t(crc));
}

// A change in bytes 0..123 alters the computed checksum, and one in bytes 124..127 alters the
// stored one, so both kinds end in a mismatch.
TEST(ObjectHeader, AnySingleByteChangeFailsTheCheck) {
  Header x;
  x.text(0, 4, "ZULC").version("00000000002402030905").seal();
  for (int i = 0; i < 128; ++i) {
    x.b()[i] ^= 0x20;
    EXPECT_EQ(ZUL_verify_object_hdr(&x.h), -1) << "offset " << i;
    // The second XOR with the same value restores the byte, so one offset is wrong at a time. The
    // check after the loop relies on this.
    x.b()[i] ^= 0x20;
  }
  EXPECT_EQ(ZUL_verify_object_hdr(&x.h), 0);
}

TEST(ObjectHeader, CalculatingWritesNothing) {
  Header x;
  x.text(0, 4, "ZULR");
  Header copy = x;
  uint32_t crc = ZUL_calculate_obj_head_chksum(&x.h);
  EXPECT_EQ(std::memcmp(&x.h, &copy.h, 128), 0);
  // The field still holds 0 from the constructor, so the check fails until the caller stores the
  // returned value itself, as the next step does.
  EXPECT_EQ(ZUL_verify_object_hdr(&x.h), -1);
  store_le32(x.b() + 124, crc);
  EXPECT_EQ(ZUL_verify_object_hdr(&x.h), 0);
}

TEST(ObjectHeader, MissingHeader) {
  // A null header gives -1 from the check but 0 from the calculation, which returns an unsigned
  // checksum and has no separate error value here.
  EXPECT_EQ(ZUL_verify_object_hdr(nullptr), -1);
  EXPECT_EQ(ZUL_calculate_obj_head_chksum(nullptr), 0u);
  int major = 7, minor = 7;
  char identity[18] = "untouched";
  // On failure the outputs keep what the caller had in them, so the values set beforehand must
  // survive.
  EXPECT_EQ(ZUL_break_obj_header(nullptr, identity, 18, &major, &minor), -1);
  EXPECT_EQ(major, 7);
  EXPECT_STREQ(identity, "untouched");
}

// One row of the version table: what goes into the header, and the major and minor expected back.
struct VersionCase {
  const char* name;
  uint32_t number;
  const char* text;  // the version field, up to 20 characters
  int major, minor;
};

// A version number other than 0 decides alone: the high 16 bits are the major and the low 16 the
// minor, so 0x00030010 gives 3 and 16. With 0, the text is read as two characters of major and
// three of minor: "123456" gives 12 and 345, and the 6 is ignored. Negative text is cut to 16
// bits, so -1 becomes 65535.
TEST(BreakObjHeader, Versions) {
  const VersionCase kCases[] = {
      {"number wins over text", 0x00030010, "9999999999", 3, 16},
      {"number, full range", 0xFFFFFFFF, "01002", 65535, 65535},
      {"number, minor only", 0x00000001, "", 0, 1},
      {"digits 0 1 0 0 2", 0, "01002", 1, 2},
      {"packed by this library", 0, "00000000002402030905", 0, 0},
      {"two-digit major, three-digit minor", 0, "99999", 99, 999},
      {"no leading digits", 0, "ab-cd", 0, 0},
      {"reading stops at the field's end", 0, "123456", 12, 345},
      {"leading blank", 0, " 7 12", 7, 12},
      {"negative, kept to 16 bits", 0, "-1-01", 65535, 65535},
      {"short text", 0, "1", 1, 0},
      {"empty text", 0, "", 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Header x;
    x.version(c.text).number(c.number);
    // -7 is no expected result in the table, so an output that was never written shows up as a
    // failure.
    int major = -7, minor = -7;
    ASSERT_EQ(ZUL_break_obj_header(&x.h, nullptr, 0, &major, &minor), 0);
    EXPECT_EQ(major, c.major);
    EXPECT_EQ(minor, c.minor);
  }
}

// The identity is 18 bytes: 8 of package version, 4 of type, then version characters 17-19 before
// 15-16, and a closing NUL. The version ends in "12345", so the last part comes out as "34512".
TEST(BreakObjHeader, Identity) {
  Header x;
  x.text(56, 8, "02050000").text(0, 4, "DFSC").version("000000000000000" "12345");
  char identity[18];
  // Filling with 'x' shows that the closing NUL is written and was not there by chance.
  std::memset(identity, 'x', sizeof identity);
  int major = -1, minor = -1;
  ASSERT_EQ(ZUL_break_obj_header(&x.h, identity, 18, &major, &minor), 0);
  EXPECT_EQ(std::string(identity, 18), std::string("02050000DFSC34512\0", 18));
  EXPECT_EQ(major, 0);
  EXPECT_EQ(minor, 0);
}

// Each piece is copied only up to its first NUL and padded with NULs to its full width. Characters
// 17-19 are NUL, '9', '8', so that piece becomes three NULs and the two digits are lost, while
// characters 15-16 still give '7' and a NUL.
TEST(BreakObjHeader, IdentityPiecesEndAtANul) {
  Header x;
  x.text(56, 8, "0205").text(0, 4, "AB");
  // version characters 15-19: '7', NUL, NUL, '9', '8'
  x.b()[24 + 15] = '7';
  x.b()[24 + 18] = '9';
  x.b()[24 + 19] = '8';
  char identity[18];
  std::memset(identity, 'x', sizeof identity);
  ASSERT_EQ(ZUL_break_obj_header(&x.h, identity, 18, nullptr, nullptr), 0);
  const char expected[18] = {'0', '2', '0', '5', 0, 0, 0, 0, 'A', 'B', 0, 0, 0, 0, 0, '7', 0, 0};
  EXPECT_EQ(std::memcmp(identity, expected, 18), 0);
}

// A size other than 18 is no error: the call returns 0, leaves the identity buffer alone and still
// delivers the version, here 1 and 2 from "01002".
TEST(BreakObjHeader, IdentityOnlyForASizeOfEighteen) {
  Header x;
  x.text(56, 8, "02050000").text(0, 4, "DFSC").version("01002000000000012345");
  for (int size : {17, 19, 0, -1, 256}) {
    SCOPED_TRACE(size);
    char identity[32];
    std::memset(identity, 'x', sizeof identity);
    int major = -1, minor = -1;
    ASSERT_EQ(ZUL_break_obj_header(&x.h, identity, size, &major, &minor), 0);
    for (char c : identity) ASSERT_EQ(c, 'x');
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 2);
  }
  // Each output may be null, even with the size that would ask for an identity.
  EXPECT_EQ(ZUL_break_obj_header(&x.h, nullptr, 18, nullptr, nullptr), 0);
}

}  // namespace

namespace {

// Header bytes as they travel: texts, and numbers little-endian at their
// offsets, each number different so that a field read from the wrong
// place shows.
std::vector<uint8_t> travelling_object_header() {
  std::vector<uint8_t> b(128);
  // The filler runs from 0x30 to 0x6F and repeats after 64 bytes. It has no zero byte, so text
  // fields are full to their last character with no terminator.
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(0x30 + i % 64);
  const std::pair<size_t, uint32_t> numbers[] = {{44, 0x00010010}, {48, 4096},     {52, 128},
                                                 {72, 777},        {104, 0x00020003}, {112, 8192},
                                                 {120, 0xDEADBEEF}, {124, 0x01020304}};
  for (const auto& [offset, value] : numbers) store_le32(&b[offset], value);
  return b;
}

// Decoding accepts an arbitrary header_crc, so verifying the checksum remains a separate call. The
// comparison of all 128 bytes after encoding also covers those that no single field check names.
TEST(ObjectHeaderCodec, DecodesEveryFieldAndEncodesTheSameBytes) {
  const std::vector<uint8_t> bytes = travelling_object_header();
  ZUL_obj_header h;
  ASSERT_EQ(ZUL_decode_obj_header(bytes.data(), 128, &h), 0);
  EXPECT_EQ(std::string(h.type, 4), std::string(reinterpret_cast<const char*>(&bytes[0]), 4));
  EXPECT_EQ(std::string(h.description, 20), std::string(reinterpret_cast<const char*>(&bytes[4]), 20));
  EXPECT_EQ(std::string(h.version, 20), std::string(reinterpret_cast<const char*>(&bytes[24]), 20));
  EXPECT_EQ(std::string(h.package_version, 8), std::string(reinterpret_cast<const char*>(&bytes[56]), 8));
  EXPECT_EQ(h.flags, 0x00010010u);
  EXPECT_EQ(h.payload_len, 4096u);
  EXPECT_EQ(h.header_len, 128u);
  EXPECT_EQ(h.piece_offset, 777u);
  EXPECT_EQ(h.version_number, 0x00020003u);
  EXPECT_EQ(h.total_len, 8192u);
  EXPECT_EQ(h.payload_crc, 0xDEADBEEFu);
  EXPECT_EQ(h.header_crc, 0x01020304u);

  // Two bytes more than a header needs, so that a write past the end lands on a known value.
  std::vector<uint8_t> again(130, 0xEE);
  ASSERT_EQ(ZUL_encode_obj_header(&h, again.data(), 128), 0);
  EXPECT_EQ(std::vector<uint8_t>(again.begin(), again.begin() + 128), bytes);
  EXPECT_EQ(again[128], 0xEE);  // nothing past the header
}

// One byte too few, or a null on either side, gives -1. The fill patterns 0x5A and 0xEE prove that
// neither destination was touched, not even in part.
TEST(ObjectHeaderCodec, ShortOrMissingArgumentsWriteNothing) {
  const std::vector<uint8_t> bytes = travelling_object_header();
  ZUL_obj_header h;
  std::memset(&h, 0x5A, sizeof h);
  const ZUL_obj_header before = h;
  EXPECT_EQ(ZUL_decode_obj_header(bytes.data(), 127, &h), -1);
  EXPECT_EQ(ZUL_decode_obj_header(nullptr, 128, &h), -1);
  EXPECT_EQ(ZUL_decode_obj_header(bytes.data(), 128, nullptr), -1);
  EXPECT_EQ(std::memcmp(&h, &before, sizeof h), 0);

  std::vector<uint8_t> out(128, 0xEE);
  EXPECT_EQ(ZUL_encode_obj_header(&h, out.data(), 127), -1);
  EXPECT_EQ(ZUL_encode_obj_header(nullptr, out.data(), 128), -1);
  EXPECT_EQ(ZUL_encode_obj_header(&h, nullptr, 128), -1);
  EXPECT_EQ(out, std::vector<uint8_t>(128, 0xEE));
}

TEST(PackageHeaderCodec, DecodesEveryField) {
  ZUL_package_header made;
  ASSERT_EQ(ZUL_create_package_hdr(&made, "02050000", 5000, 3), 0);
  std::vector<uint8_t> bytes(64);
  // The struct made by ZUL_create_package_hdr is taken as header bytes directly, so this test
  // relies on its memory layout being the travelling one.
  std::memcpy(bytes.data(), &made, 64);
  ZUL_package_header h;
  std::memset(&h, 0x5A, sizeof h);
  EXPECT_EQ(ZUL_decode_package_hdr(bytes.data(), 63, &h), -1);
  EXPECT_EQ(ZUL_decode_package_hdr(nullptr, 64, &h), -1);
  // The two failed calls above must have left the fill pattern in place.
  EXPECT_EQ(uint8_t(h.magic[0]), 0x5A);
  ASSERT_EQ(ZUL_decode_package_hdr(bytes.data(), 64, &h), 0);
  EXPECT_EQ(std::string(h.magic, 4), "RZMQ");
  EXPECT_EQ(h.object_count, 3u);
  EXPECT_EQ(h.package_len, 5000u);
  EXPECT_EQ(h.header_len, 64u);
  EXPECT_EQ(h.header_crc, zul::load_le32(&bytes[60]));
  // The check takes the decoded struct, so decoding must keep every byte that the checksum covers.
  EXPECT_EQ(ZUL_verify_package_hdr(&h), 0);
}

}  // namespace
