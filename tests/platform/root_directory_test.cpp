// The served root as the platform gives it: names, regular files only,
// links refused, stamps that change with the file, positioned reads, and
// a held file reached again by its reopening name after the root's name
// has gone to another file.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/platform.h"
#include "platform/root_directory.h"
#include "support/test_support.h"

namespace zul::test {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

TEST(RootDirectory, OpensRegularFilesDirectlyInItOnly) {
  TempDir dir;
  fs::create_directory("root");
  fs::create_directory("root/folder");
  write_file("root/b.obj", bytes_of("bee"));
  write_file("root/a.obj", bytes_of("ay"));
  platform::RootDirectory root(dir.path() + platform::kPathSeparator + "root");
  EXPECT_EQ(root.names(), (std::vector<std::string>{"a.obj", "b.obj", "folder"}));

  platform::Fd a(root.open_file("a.obj"));
  ASSERT_TRUE(a.valid());
  char buf[8] = {};
  EXPECT_EQ(platform::read_full(a.get(), buf, sizeof buf), 2);
  EXPECT_EQ(std::string(buf, 2), "ay");

  struct Case {
    const char* name;
    int error;
  };
  const Case refused[] = {{"folder", EINVAL}, {"absent", ENOENT}, {"", EINVAL}, {"folder/x", EINVAL},
                          {"..", EINVAL},     {".", EINVAL}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_EQ(root.open_file(c.name), -1);
    EXPECT_EQ(errno, c.error);
  }
  bool regular = true;
  EXPECT_TRUE(root.stamp("folder", &regular).has_value());
  EXPECT_FALSE(regular);
  EXPECT_FALSE(root.stamp("absent", &regular).has_value());
  EXPECT_THROW(platform::RootDirectory("root/a.obj"), std::runtime_error);
  EXPECT_THROW(platform::RootDirectory("missing"), std::runtime_error);
}

TEST(RootDirectory, ALinkIsRefusedWhereverItPoints) {
  TempDir dir;
  fs::create_directory("root");
  write_file("root/real.obj", bytes_of("real"));
  write_file("outside.obj", bytes_of("outside"));
  std::error_code made;
  fs::create_symlink("real.obj", "root/inside-link.obj", made);
  if (made) GTEST_SKIP() << "no symbolic links here: " << made.message();
  fs::create_symlink(fs::absolute("outside.obj"), "root/outside-link.obj", made);
  ASSERT_FALSE(made);
  platform::RootDirectory root("root");
  for (const char* name : {"inside-link.obj", "outside-link.obj"}) {
    SCOPED_TRACE(name);
    errno = 0;
    EXPECT_EQ(root.open_file(name), -1);
    EXPECT_EQ(errno, ELOOP);
    bool regular = true;
    ASSERT_TRUE(root.stamp(name, &regular).has_value());  // the link itself
    EXPECT_FALSE(regular);
  }
}

TEST(RootDirectory, StampsFollowTheFileAndAHeldFileIsReachedAgainByItsReopeningName) {
  TempDir dir;
  fs::create_directory("root");
  write_file("root/x.obj", bytes_of("first version"));
  platform::RootDirectory root("root");
  bool regular = false;
  const auto before = root.stamp("x.obj", &regular);
  ASSERT_TRUE(before.has_value());
  EXPECT_TRUE(regular);
  EXPECT_EQ(before->size, 13u);

  platform::Fd held(root.open_file("x.obj"));
  ASSERT_TRUE(held.valid());
  EXPECT_EQ(platform::stamp_of(held.get()), *before);
  // Positioned reads do not depend on where the file position is.
  char buf[16] = {};
  ASSERT_EQ(platform::seek(held.get(), 0, SEEK_END), 13);
  EXPECT_EQ(platform::read_at(held.get(), buf, 7, 6), 7);
  EXPECT_EQ(std::string(buf, 7), "version");
  EXPECT_EQ(platform::read_at(held.get(), buf, sizeof buf, 10), 3);  // short at the end

  EXPECT_EQ(read_text(platform::reopen_name(held.get())), "first version");

  // The name goes to another file: the stamp says so, and the reopening
  // name of the held file still reaches the first one.
  fs::rename("root/x.obj", "root/old.bak");
  write_file("root/x.obj", bytes_of("second"));
  const auto after = root.stamp("x.obj", &regular);
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(*after, *before);
  const std::string again = platform::reopen_name(held.get());
  ASSERT_FALSE(again.empty());
#if defined(_WIN32)
  // wine names an open file by the name it was opened with, whatever
  // happened to it since; Windows gives its name now.
  if (!unix_path(again).empty() && read_text(again) == "second")
    GTEST_SKIP() << "wine does not follow the rename of an open file: " << again;
#endif
  EXPECT_EQ(read_text(again), "first version") << again;
}

TEST(RootDirectory, AFileDeletedWhileOpenLivesOnThroughItsDescriptor) {
  TempDir dir;
  std::u16string name;
  platform::Fd fd(platform::create_unique(u"held_XXXXXX", name));
  ASSERT_TRUE(fd.valid());
  ASSERT_TRUE(platform::write_full(fd.get(), "kept", 4));
  const std::string utf8 = platform::to_utf8(name);
  const bool gone = platform::delete_while_open(utf8);
  // Where the system keeps the name of an open file, it stays until the
  // caller deletes it after closing.
  EXPECT_EQ(file_exists(utf8), !gone);
  char buf[4] = {};
  EXPECT_EQ(platform::read_at(fd.get(), buf, 4, 0), 4);
  EXPECT_EQ(std::string(buf, 4), "kept");
  fd.reset();
  if (!gone) {
    EXPECT_TRUE(platform::delete_file(name.c_str()));
  }
  EXPECT_FALSE(file_exists(utf8));
}

}  // namespace
}  // namespace zul::test
