// Gathering broken-off object files into partial-object files.
#include <gtest/gtest.h>
#include <zul.h>

#include <cstring>
#include <filesystem>

#include "container/checksum.h"
#include "container/fields.h"
#include "object_files.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace zul::test {
namespace {

constexpr uint32_t kWhole = 100000;
// Bytes present in a broken-off first piece, fewer than its header promises.
constexpr uint32_t kHeld = 32768;

class Gather : public ::testing::Test {
 protected:
  TempDir dir;
  const std::vector<uint8_t> content = pattern_bytes(kWhole, 11);

  // Describes the piece that runs from OFFSET to the end of the object. Offset and payload length
  // add up to kWhole: offset 32768 gives length 67232. The checksum covers the whole content
  // whatever the offset, which lets pieces be matched to one object.
  ObjectSpec spec(uint32_t offset = 0) const {
    ObjectSpec s;
    s.payload_crc = crc32_of(content);
    s.piece_offset = offset;
    s.payload_len = kWhole - offset;
    return s;
  }
  // A COUNT below the payload length in S makes a broken-off piece; an equal one makes a whole
  // piece.
  void write_piece(const std::string& name, const ObjectSpec& s, uint32_t count) const {
    write_object(name, s, std::span(content).subspan(s.piece_offset, count));
  }
};

// Follows one object through the full cycle: gather the broken-off load, ask where to resume,
// append the rest, then gather again to show that finished files are not touched.
TEST_F(Gather, BrokenOffLoadBecomesAPartialFileAndIsResumed) {
  write_piece("obj_1_abcdef", spec(), kHeld);
  EXPECT_EQ(ZUL_chk_partial_obj_files(nullptr, u"obj_*"), 0);
  EXPECT_FALSE(file_exists("obj_1_abcdef"));

  std::vector<uint8_t> file = read_file(kPartialName);
  ASSERT_EQ(file.size(), 128u + kHeld);
  EXPECT_EQ(header_field(file, obj::kPayloadLen), kHeld);
  EXPECT_EQ(header_field(file, obj::kTotalLen), kWhole);

  int major = -1, minor = -1, stored = -1;
  // Exactly ten characters with no room for a terminator, hence the explicit length in the
  // comparison below.
  char version_text[10];
  char16_t name[260];
  ASSERT_EQ(ZUL_get_obj_resume_info(kIdentity, &major, &minor, version_text, &stored, name), 1);
  EXPECT_EQ(stored, int(kHeld));
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 2);
  EXPECT_EQ(std::string(version_text, 10), "ABCDEFGHIJ");
  EXPECT_EQ(std::u16string(name), u16(kPartialName));

  // The rest arrives whole and completes the object.
  write_piece("obj_2_ghijkl", spec(uint32_t(stored)), kWhole - kHeld);
  // The resume position is the offset of the next piece: 32768 stored bytes plus the 67232 of this
  // piece make 100000.
  int complete = 0;
  ASSERT_EQ(ZUL_append_objdata_ff(u"obj_2_ghijkl", name, 0, &complete), 0);
  EXPECT_EQ(complete, 1);
  file = read_file(kPartialName);
  ASSERT_EQ(file.size(), 128u + kWhole);
  EXPECT_EQ(header_field(file, obj::kPayloadLen), kWhole);
  EXPECT_TRUE(std::equal(content.begin(), content.end(), file.begin() + 128));

  // The complete partial file and the whole piece are left alone.
  EXPECT_EQ(ZUL_chk_partial_obj_files(nullptr, u"*"), 0);
  EXPECT_TRUE(read_file(kPartialName) == file);
  EXPECT_TRUE(file_exists("obj_2_ghijkl"));
}

TEST_F(Gather, GapDropsThePieceAndKeepsThePartialFile) {
  write_piece("obj_1", spec(), kHeld);
  ASSERT_EQ(ZUL_chk_partial_obj_files(nullptr, u"obj_*"), 0);
  std::vector<uint8_t> before = read_file(kPartialName);

  // Starts at 40000 while only 32768 bytes are held, so 7232 bytes between them are missing.
  write_piece("obj_2", spec(40000), 1000);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ZUL_chk_partial_obj_files(nullptr, u"obj_*"), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "there is a gap between new partial data and previous partial data! object will be "
            "dropped.\n");
  // Append alone leaves a refused piece in place; the gathering call is what removes it.
  EXPECT_FALSE(file_exists("obj_2"));
  EXPECT_TRUE(read_file(kPartialName) == before);
}

TEST_F(Gather, LeavesOtherFilesAlone) {
  write_piece("obj_complete", spec(), kWhole);
  ObjectSpec other = spec();
  // Broken off like a resumable piece, but its type is not one that gets gathered.
  other.type = "DFSA";
  write_piece("obj_other_type", other, kHeld);
  std::vector<uint8_t> bad = header_of(spec());
  // Changed after the header was sealed, so the header checksum no longer fits.
  bad[obj::kPayloadCrc] ^= 1;
  // Longer than a header, so the bad checksum is what rules the file out and not its size.
  bad.resize(128 + 100);
  write_file("obj_bad_header", bad);
  const std::vector<uint8_t> complete = read_file("obj_complete");
  const std::vector<uint8_t> other_type = read_file("obj_other_type");

  EXPECT_EQ(ZUL_chk_partial_obj_files(nullptr, u"obj_*"), 0);
  EXPECT_TRUE(read_file("obj_complete") == complete);
  EXPECT_TRUE(read_file("obj_other_type") == other_type);
  EXPECT_TRUE(read_file("obj_bad_header") == bad);
  EXPECT_TRUE(list_files("part_obj_").empty());
}

TEST_F(Gather, EachResumableTypeIsGathered) {
  for (const char* type : {"DFSC", "MOTB", "MOTC", "PICA"}) {
    SCOPED_TRACE(type);
    ObjectSpec s = spec();
    s.type = type;
    write_piece("obj_x", s, 100);
    EXPECT_EQ(ZUL_chk_partial_obj_files(nullptr, u"obj_*"), 0);
    EXPECT_FALSE(file_exists("obj_x"));
    // The type is part of the name, so the four types end up in four separate partial files.
    EXPECT_TRUE(file_exists("part_obj_02050000" + std::string(type) + "123450000100002"));
  }
}

TEST_F(Gather, ShortMatchEndsTheSearch) {
  // One byte short of the 128-byte header. Unlike a bad checksum, which is skipped, this ends the
  // search with -1, and obj_b stays although it could be gathered.
  write_file("obj_a", std::vector<uint8_t>(127, 0));
  write_piece("obj_b", spec(), kHeld);  // found after obj_a
  EXPECT_EQ(ZUL_chk_partial_obj_files(nullptr, u"obj_*"), -1);
  EXPECT_TRUE(file_exists("obj_a"));
  EXPECT_TRUE(file_exists("obj_b"));
  EXPECT_EQ(ZUL_chk_partial_obj_files(nullptr, nullptr), -1);
  // No match is a success, while a missing pattern is an error.
  EXPECT_EQ(ZUL_chk_partial_obj_files(nullptr, u"nothing*"), 0);
}

TEST_F(Gather, EmptyIdentityIsAllowed) {
  ObjectSpec s = spec();
  // The count is given because a string literal would end at its first zero byte. In the file name
  // the type and the digits 12345 vanish together with the package version, leaving only
  // 0000100002.
  s.package_version = std::string(8, '\0');
  write_piece("obj_1", s, 100);
  EXPECT_EQ(ZUL_chk_partial_obj_files(nullptr, u"obj_*"), 0);
  EXPECT_TRUE(file_exists("part_obj_0000100002"));
}

// Identities come from network bytes and become file names: anything but
// letters, digits, '-', '_' and '.' is refused, inside or outside.
TEST_F(Gather, HostileIdentityCreatesNoFile) {
  struct Case {
    const char* what;
    std::string package_version, type, version;
  };
  const Case cases[] = {
      {"parent path in package_version", "/../../x", "DFSC", "01002ABCDEFGHIJ45123"},
      {"relative path", "../../x", "DFSC", "01002ABCDEFGHIJ45123"},
      {"slash in version characters", "02050000", "DFSC", "01002ABCDEFGHIJ4/../"},
      {"backslash", "0205\\000", "DFSC", "01002ABCDEFGHIJ45123"},
      {"space", "0205 000", "DFSC", "01002ABCDEFGHIJ45123"},
      {"high byte", "0205\xC3\xA9", "DFSC", "01002ABCDEFGHIJ45123"},
      {"control byte", "0205\n000", "DFSC", "01002ABCDEFGHIJ45123"},
  };
  // A directory that a name starting with "part_obj_" could pass through,
  // two levels below the test's root.
  fs::create_directories("a/b/part_obj_");
#if !defined(_WIN32)  // Windows drops the trailing dots of a name: no such directory there
  // Gives the case with slashes in its version characters an existing directory to land in;
  // otherwise a missing directory alone could stop the file from being created.
  fs::create_directories("a/b/part_obj_02050000DFSC../4");
#endif
  // Files are counted from here rather than from a/b, so that one created up to two levels higher
  // through parent paths is still found.
  const fs::path root = fs::current_path();
  fs::current_path("a/b");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ObjectSpec s = spec();
    s.package_version = c.package_version;
    s.type = c.type;
    s.version = c.version;
    // A type that is not resumable is never gathered; keep it resumable.
    write_piece("obj_1", s, 100);
    EXPECT_EQ(ZUL_chk_partial_obj_files(nullptr, u"obj_*"), -1);
    EXPECT_FALSE(file_exists("obj_1"));  // dropped like a failed append
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root))
      if (entry.is_regular_file()) ++files;
    // The piece itself has been dropped, so any regular file left over was created from the bad
    // identity.
    EXPECT_EQ(files, 0u);
  }
  fs::current_path(root);
}

// The directory part ends in '/' or, on Windows, in '\\' too: the matches
// are opened where they were found.
TEST_F(Gather, DirectoryArgumentSearchesThere) {
  std::vector<std::string> separators = {"/"};
  // Where the platform separator is already a slash, the loop runs once.
  if (platform::kPathSeparator != '/') separators.push_back(std::string(1, platform::kPathSeparator));
  for (const std::string& sep : separators) {
    SCOPED_TRACE(sep);
    // The second round needs a fresh start: the first leaves a partial file of 33768 bytes, which
    // would spoil the length checks.
    fs::remove(kPartialName);
    fs::create_directories("sub");
    write_piece("sub/obj_1", spec(), kHeld);
    // A file of the same name here is not the match.
    write_piece("obj_1", spec(), kHeld);
    // Kept to show that the search in sub neither read away nor changed the file of the same name
    // here.
    const std::vector<uint8_t> here = read_file("obj_1");

    EXPECT_EQ(ZUL_chk_partial_obj_files(u16("sub" + sep).c_str(), u"obj_*"), 0);
    EXPECT_FALSE(file_exists("sub/obj_1"));
    EXPECT_TRUE(read_file("obj_1") == here);
    EXPECT_TRUE(file_exists(kPartialName));  // in the current directory
    EXPECT_FALSE(file_exists(std::string("sub/") + kPartialName));
    EXPECT_EQ(header_field(read_file(kPartialName), obj::kPayloadLen), kHeld);

    // A directory part inside the pattern is searched the same way.
    write_piece("sub/obj_2", spec(kHeld), 1000);
    EXPECT_EQ(ZUL_chk_partial_obj_files(nullptr, u16("sub" + sep + "obj_*").c_str()), 0);
    EXPECT_FALSE(file_exists("sub/obj_2"));
    // The second piece starts at 32768, where the stored bytes end, so it joins and brings the
    // length to 33768.
    EXPECT_EQ(header_field(read_file(kPartialName), obj::kPayloadLen), kHeld + 1000);
    fs::remove("obj_1");
  }
}

TEST_F(Gather, SearchPathOver260UnitsIsRefused) {
  const std::u16string pattern = u"obj_*";
  std::u16string dir;
  // Builds a long path that still means the current directory: 127 times two units plus a slash is
  // 255, and the five of the pattern make 260.
  for (int i = 0; i < 127; ++i) dir += u"./";
  dir += u"/";
  ASSERT_EQ(dir.size() + pattern.size(), 260u);

  // Exactly 260 units still searches.
  write_piece("obj_1", spec(), kHeld);
  EXPECT_EQ(ZUL_chk_partial_obj_files(dir.c_str(), pattern.c_str()), 0);
  EXPECT_FALSE(file_exists("obj_1"));
  EXPECT_TRUE(file_exists(kPartialName));

  // One more is refused rather than cut, which could widen the pattern.
  ZUL_delete_file(u16(kPartialName).c_str());
  write_piece("obj_1", spec(), kHeld);
  // The extra slash makes 261 units without changing which directory is meant, so length is the
  // only reason left for a refusal.
  dir += u"/";
  EXPECT_EQ(ZUL_chk_partial_obj_files(dir.c_str(), pattern.c_str()), -1);
  // The limit applies to the joined path, so the same 261 units passed in the pattern alone are
  // refused too.
  EXPECT_EQ(ZUL_chk_partial_obj_files(nullptr, (dir + pattern).c_str()), -1);
  EXPECT_TRUE(file_exists("obj_1"));
  EXPECT_FALSE(file_exists(kPartialName));
}

}  // namespace
}  // namespace zul::test
