// Looking up the partial-object file of an identity.
#include <gtest/gtest.h>
#include <zul.h>

#include <cstring>

#include "container/fields.h"
#include "object_files.h"
#include "support/test_support.h"

namespace zul::test {
namespace {

// Every output starts with a marker, -7 or 'z', so a test can tell a value that was written from
// one left alone.
struct Outs {
  int major = -7, minor = -7, stored = -7;
  char version_text[12];
  char16_t name[260];
  Outs() {
    std::memset(version_text, 'z', sizeof version_text);
    std::fill(std::begin(name), std::end(name), u'z');
  }
  int lookup(const char* identity) {
    return ZUL_get_obj_resume_info(identity, &major, &minor, version_text, &stored, name);
  }
};

TEST(ResumeInfo, NoPartialFileLeavesTheOutputsAlone) {
  TempDir dir;
  write_object("obj_1", ObjectSpec{}, {});  // not a partial-object file
  Outs outs;
  EXPECT_EQ(outs.lookup(kIdentity), 0);
  EXPECT_EQ(outs.major, -7);
  EXPECT_EQ(outs.minor, -7);
  EXPECT_EQ(outs.stored, -7);
  EXPECT_EQ(outs.version_text[0], 'z');
  EXPECT_EQ(outs.name[0], u'z');
  EXPECT_EQ(ZUL_get_obj_resume_info(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
}

TEST(ResumeInfo, FindsTheMatchingIdentity) {
  TempDir dir;
  ObjectSpec other;
  other.type = "MOTB";
  other.version = "03004QRSTUVWXYZ45123";  // major 3, minor 4
  other.payload_len = 5000;
  write_object("part_obj_other", other, std::vector<uint8_t>(10, 0));
  ObjectSpec mine;
  // The five NULs fill the ten-character version text, which keeps "45123" at offset 15, where the
  // identity characters are taken from. They are added by count, since text converted from a
  // literal would end at the first NUL.
  mine.version = std::string("01002SHORT") + std::string(5, '\0') + "45123";
  mine.payload_len = 5000;
  write_object("part_obj_z_mine", mine, std::vector<uint8_t>(20, 0));
  // This header has the wanted identity too, so only its checksum keeps it from being the match.
  std::vector<uint8_t> bad = header_of(mine);
  bad[obj::kPayloadLen] ^= 1;  // fails the header check
  write_file("part_obj_a_bad", bad);

  Outs outs;
  ASSERT_EQ(outs.lookup(kIdentity), 1);
  // The count is the header's payload length, though just 20 payload bytes follow it.
  EXPECT_EQ(outs.stored, 5000);
  EXPECT_EQ(outs.major, 1);
  EXPECT_EQ(outs.minor, 2);
  // strncpy of 10 bytes: the text, NUL padding, no terminator after them.
  EXPECT_EQ(std::memcmp(outs.version_text, "SHORT\0\0\0\0\0", 10), 0);
  EXPECT_EQ(outs.version_text[10], 'z');
  EXPECT_EQ(std::u16string(outs.name), u"part_obj_z_mine");

  // Only the first 17 characters of the identity count.
  Outs longer;
  EXPECT_EQ(longer.lookup("02050000DFSC12345trailing"), 1);

  // Each output may be left out.
  EXPECT_EQ(ZUL_get_obj_resume_info(kIdentity, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
}

TEST(ResumeInfo, VersionsAreWrittenForEveryPassingHeader) {
  TempDir dir;
  ObjectSpec other;
  // "07008" reads as major 7, minor 8. The last five characters differ from those of kIdentity, so
  // the lookup returns 0 and leaves STORED and the name alone, yet the versions are written. A
  // caller must not take changed versions as a sign of a match.
  other.version = "07008ABCDEFGHIJ99999";
  write_object("part_obj_other", other, {});
  Outs outs;
  EXPECT_EQ(outs.lookup(kIdentity), 0);
  EXPECT_EQ(outs.major, 7);
  EXPECT_EQ(outs.minor, 8);
  EXPECT_EQ(outs.stored, -7);
  EXPECT_EQ(outs.name[0], u'z');
}

TEST(ResumeInfo, ShortFileEndsTheSearch) {
  TempDir dir;
  // 100 bytes cannot hold a 128-byte header, and the lookup then gives 0 although part_obj_b
  // matches. The 200 bytes below do hold one, so only that file is skipped.
  write_file("part_obj_a", std::vector<uint8_t>(100, 0));
  write_object("part_obj_b", ObjectSpec{}, {});
  Outs outs;
  EXPECT_EQ(outs.lookup(kIdentity), 0);
  write_file("part_obj_a", std::vector<uint8_t>(200, 0));  // fails the check: passed over
  EXPECT_EQ(outs.lookup(kIdentity), 1);
}

}  // namespace
}  // namespace zul::test

namespace zul::test {
namespace {

std::string name_of(const ObjectSpec& spec, int size, int* result) {
  const std::vector<uint8_t> bytes = header_of(spec);
  ZUL_obj_header header;
  std::memcpy(&header, bytes.data(), sizeof header);
  // The 'z' filling makes a missing NUL show up as extra text, and with SIZE 0 or less one element
  // keeps the buffer from being empty.
  std::vector<char16_t> name(size_t(std::max(size, 1)), u'z');
  *result = ZUL_partial_obj_file_name(&header, name.data(), size);
  std::string text;
  for (size_t i = 0; i < name.size() && name[i] != 0; ++i) text.push_back(char(name[i]));
  return size > 0 ? text : std::string();
}

// The name offered to callers is the one the gathering makes.
TEST(PartialObjFileName, IsTheNameGatheringMakes) {
  TempDir dir;
  ObjectSpec spec;
  // 256 bytes are declared and 100 written, so gathering leaves a partial file rather than a whole
  // object.
  spec.payload_len = 256;
  write_object("obj_piece", spec, std::vector<uint8_t>(100, 7));
  ASSERT_EQ(ZUL_chk_partial_obj_files(nullptr, u"obj_*"), 0);
  int result = -7;
  const std::string name = name_of(spec, 261, &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(name, kPartialName);
  EXPECT_TRUE(file_exists(name));
}

TEST(PartialObjFileName, RefusesWhatGivesNoFileNameWithTheNameEmptied) {
  // kPartialName has 36 characters, so size 37 fits and 36 must be refused.
  const int exact = int(std::strlen(kPartialName)) + 1;
  ObjectSpec unsafe;
  unsafe.package_version = "02/50000";
  struct Case {
    const char* what;
    ObjectSpec spec;
    int size;
    int result;
    std::string name;
  };
  const Case cases[] = {
      {"room for the name and its NUL", ObjectSpec{}, exact, 0, kPartialName},
      {"no room for the NUL", ObjectSpec{}, exact - 1, -1, ""},
      {"room for nothing", ObjectSpec{}, 1, -1, ""},
      {"an identity that cannot stand in a file name", unsafe, 261, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int result = -7;
    EXPECT_EQ(name_of(c.spec, c.size, &result), c.name);
    EXPECT_EQ(result, c.result);
  }
  ZUL_obj_header header{};
  // The marker must be gone after a null header, but with size 0 there is no room even for a NUL,
  // so it must stay.
  char16_t name[4] = {u'z'};
  EXPECT_EQ(ZUL_partial_obj_file_name(nullptr, name, 4), -1);
  EXPECT_EQ(name[0], 0);
  EXPECT_EQ(ZUL_partial_obj_file_name(&header, nullptr, 4), -1);
  name[0] = u'z';
  EXPECT_EQ(ZUL_partial_obj_file_name(&header, name, 0), -1);
  EXPECT_EQ(name[0], u'z');
}

}  // namespace
}  // namespace zul::test
