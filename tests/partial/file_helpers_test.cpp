// Deleting files whatever their read-only state, and their sizes.
#include <gtest/gtest.h>
#include <zul.h>

#include <filesystem>

#include "platform/platform.h"
#include "support/test_support.h"

namespace zul::test {
namespace {

TEST(DeleteFile, ReadOnlyAndMissing) {
  TempDir dir;
  write_file("plain", {1, 2, 3});
  write_file("locked", {1, 2, 3});
  ASSERT_TRUE(platform::set_read_only(u"locked", true));
  ASSERT_TRUE(platform::is_read_only(u"locked"));

  // Nonzero means the file was deleted, and the read-only mark does not prevent that.
  EXPECT_NE(ZUL_delete_file(u"plain"), 0);
  EXPECT_NE(ZUL_delete_file(u"locked"), 0);
  EXPECT_FALSE(file_exists("plain"));
  EXPECT_FALSE(file_exists("locked"));
  // Zero covers everything that was not deleted: a file already gone, a null name and a directory.
  EXPECT_EQ(ZUL_delete_file(u"locked"), 0);
  EXPECT_EQ(ZUL_delete_file(nullptr), 0);
  std::filesystem::create_directory("a-directory");
  EXPECT_EQ(ZUL_delete_file(u"a-directory"), 0);
}

TEST(FileSize, SizesThatFitAndThoseThatDoNot) {
  TempDir dir;
  write_file("empty", {});
  write_file("three", {1, 2, 3});
  // Sparse: a size past 32 bits without the disk space.
  ASSERT_TRUE(make_sparse_file("big", (uint64_t(1) << 32) + 5));
  // The largest size that a 32-bit result can hold.
  ASSERT_TRUE(make_sparse_file("max", 0xFFFFFFFFu));

  EXPECT_EQ(ZUL_get_file_size(u"empty"), 0u);
  EXPECT_EQ(ZUL_get_file_size(u"three"), 3u);
  EXPECT_EQ(ZUL_get_file_size(u"max"), 0xFFFFFFFFu);
  // Cutting the size to 32 bits would give 5. The result is 0 instead, the same as for an empty
  // file, a missing one or a null name, so callers cannot tell these apart by the size alone.
  EXPECT_EQ(ZUL_get_file_size(u"big"), 0u);
  EXPECT_EQ(ZUL_get_file_size(u"missing"), 0u);
  EXPECT_EQ(ZUL_get_file_size(nullptr), 0u);
}

}  // namespace
}  // namespace zul::test
