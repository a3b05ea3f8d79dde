// Kinds of file, renames with and without replacing, nameless temporary
// files, the saved working directory and socket pairs: the helpers the
// command stands on, the same on every system.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "support/test_support.h"

namespace zul::test {
namespace {

using platform::FileKind;

std::u16string name16(const std::string& utf8) { return platform::to_utf16(utf8); }

TEST(FileKinds, NamesAndDescriptorsAreToldApart) {
  TempDir dir;
  write_file("plain", {1, 2, 3});
  std::filesystem::create_directory("folder");
  struct Case {
    const char* name;
    FileKind kind;
  };
  const Case cases[] = {{"plain", FileKind::kRegular}, {"folder", FileKind::kDirectory}, {"absent", FileKind::kMissing}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::kind_by_name(name16(c.name).c_str()), c.kind);
    // The second argument must make no difference for a plain file, a directory or an absent name.
    EXPECT_EQ(platform::kind_by_name(name16(c.name).c_str(), false), c.kind);
  }
  platform::Fd fd(platform::open_read(name16("plain").c_str()));
  ASSERT_TRUE(fd.valid());
  EXPECT_EQ(platform::kind_of(fd.get()), FileKind::kRegular);
  // A bad descriptor is answered as missing, the same as an absent name.
  EXPECT_EQ(platform::kind_of(-1), FileKind::kMissing);
}

TEST(FileKinds, RenameReplacesOnlyWhenAsked) {
  TempDir dir;
  write_file("new", {'n'});
  // The two files differ in length, so leftover bytes of the old target would show after the
  // replacing rename.
  write_file("old", {'o', 'o'});
  // Without replacing: refused, both files as they were.
  errno = 0;
  EXPECT_FALSE(platform::rename_file(name16("new").c_str(), name16("old").c_str(), false));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(read_file("new"), std::vector<uint8_t>{'n'});
  EXPECT_EQ(read_file("old"), (std::vector<uint8_t>{'o', 'o'}));
  // Replacing: the target holds the new bytes, the source name is gone.
  EXPECT_TRUE(platform::rename_file(name16("new").c_str(), name16("old").c_str(), true));
  EXPECT_EQ(read_file("old"), std::vector<uint8_t>{'n'});
  EXPECT_FALSE(file_exists("new"));
  // Without replacing to a free name: done.
  EXPECT_TRUE(platform::rename_file(name16("old").c_str(), name16("moved").c_str(), false));
  EXPECT_EQ(read_file("moved"), std::vector<uint8_t>{'n'});
  EXPECT_FALSE(platform::rename_file(name16("absent").c_str(), name16("other").c_str(), true));
}

TEST(FileKinds, TemporaryFileHoldsBytesAndLeavesNothingBehind) {
  TempDir dir;
  const std::vector<uint8_t> bytes = pattern_bytes(70000);
  {
    platform::Fd fd(platform::create_temporary(dir.path()));
    ASSERT_TRUE(fd.valid()) << std::strerror(errno);
    ASSERT_TRUE(platform::write_full(fd.get(), bytes.data(), bytes.size()));
    // Writing left the position after byte 70000, where a read would give nothing, so it goes back
    // to the start.
    ASSERT_EQ(platform::seek(fd.get(), 0, SEEK_SET), 0);
    // One byte more than was written is asked for: getting 70000 of 70001 shows that the file ends
    // there.
    std::vector<uint8_t> back(bytes.size() + 1);
    EXPECT_EQ(platform::read_full(fd.get(), back.data(), back.size()), ssize_t(bytes.size()));
    back.resize(bytes.size());
    EXPECT_EQ(back, bytes);
  }
  // The descriptor's scope has ended here, so a file that goes away only on closing passes as
  // well.
  EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::current_path()));
}

TEST(FileKinds, SavedDirectoryIsReturnedTo) {
  TempDir dir;
  write_file("marker", {1});
  std::filesystem::create_directory("inner");
  {
    // It must be made before the change, as it holds the directory that is current at that moment.
    platform::SavedDirectory saved;
    ASSERT_TRUE(saved.valid());
    ASSERT_TRUE(platform::change_directory(name16("inner").c_str()));
    // The relative name failing shows that the process really moved; found again below, it shows
    // the return.
    EXPECT_FALSE(file_exists("marker"));
    EXPECT_TRUE(saved.restore());
  }
  EXPECT_TRUE(file_exists("marker"));
  EXPECT_FALSE(platform::change_directory(name16("absent").c_str()));
}

TEST(SockPair, CarriesBytesBothWaysAndEnds) {
  int socks[2] = {-1, -1};
  ASSERT_TRUE(platform::sock_pair(socks)) << std::strerror(errno);
  // Without a limit, a byte that never came would hang the test in a receive; now the call gives
  // up after five seconds.
  ASSERT_TRUE(platform::sock_set_timeouts(socks[0], std::chrono::milliseconds(5000)));
  ASSERT_TRUE(platform::sock_set_timeouts(socks[1], std::chrono::milliseconds(5000)));
  const char there[] = "there", back[] = "and back";
  char buf[16] = {};
  // The count 5 leaves out the NUL of the array, so the receiving side builds its string from a
  // count as well.
  ASSERT_EQ(platform::sock_send(socks[0], there, 5), 5);
  EXPECT_EQ(platform::sock_recv(socks[1], buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), there);
  ASSERT_EQ(platform::sock_send(socks[1], back, 8), 8);
  EXPECT_EQ(platform::sock_recv(socks[0], buf, sizeof buf), 8);
  EXPECT_EQ(std::string(buf, 8), back);
  // Ending the sending half is seen as the end by the other side.
  platform::sock_shutdown(socks[0], false);
  // Both earlier messages were read in full, so 0 here means the end of the stream, with no data
  // still waiting before it.
  EXPECT_EQ(platform::sock_recv(socks[1], buf, sizeof buf), 0);
  platform::sock_close(socks[0]);
  platform::sock_close(socks[1]);
}

}  // namespace
}  // namespace zul::test
