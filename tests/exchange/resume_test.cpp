// An interrupted download resumed end to end: the stream breaks inside the
// third 16384-byte block of a resumable object, the piece left on disk is
// gathered into a partial-object file, the resume lookup reports how much
// is there, a second transfer brings the rest as a piece of its own, and
// the completed file unpacks to the original content.
#include <gtest/gtest.h>
#include <zul.h>

#include <cstdlib>
#include <cstring>

#include "package_bytes.h"
#include "support/test_support.h"

namespace zul::test {
namespace {

constexpr size_t kHeader = 128;

// Loads STREAM in pieces of 4096 bytes; the load's result.  The package's
// slots are released, their object files stay.
int load(const Bytes& stream) {
  MemoryStream source(stream, 4096);
  ZUL_package package;
  int rc = ZUL_load_package(memory_reader, &source.conn, &package, nullptr, 0);
  ZUL_clear_package(&package, 1);
  return rc;
}

TEST(ResumeAfterBreak, CutGatheredResumedCompletedAndUnpacked) {
  TempDir dir;
  const Bytes content = pattern_bytes(100000, 7);
  const Bytes object = packed_object("DFSC", content);
  const uint32_t payload_len = get_le32(object, 48);
  ASSERT_EQ(object.size(), kHeader + payload_len);

  // The first transfer breaks 100 bytes into the third block of the payload.
  const Bytes first = package({command_object("ZULR", "Response=OK\r\n\r\n"), object});
  const size_t object_start = first.size() - object.size();
  const Bytes cut(first.begin(), first.begin() + object_start + kHeader + 2 * 16384 + 100);
  ASSERT_EQ(load(cut), ZUL_E_LOAD);
  std::vector<std::string> pieces = list_files("obj_1_");
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(read_file(pieces[0]), Bytes(object.begin(), object.begin() + kHeader + 32768));

  // Gathering turns the piece into the object's partial-object file.
  ASSERT_EQ(ZUL_chk_partial_obj_files(nullptr, u"obj_*"), 0);
  EXPECT_TRUE(list_files("obj_1_").empty());
  ASSERT_EQ(list_files("part_obj_").size(), 1u);

  ZUL_obj_header header;
  std::memcpy(&header, object.data(), kHeader);
  char identity[18];
  ASSERT_EQ(ZUL_break_obj_header(&header, identity, sizeof identity, nullptr, nullptr), 0);
  int major = -1, minor = -1, stored = -1;
  char version_text[10];
  zul_char16 partial_name[261] = {};
  ASSERT_EQ(ZUL_get_obj_resume_info(identity, &major, &minor, version_text, &stored, partial_name),
            1);
  EXPECT_EQ(stored, 32768);
  EXPECT_EQ(utf8_name(partial_name), list_files("part_obj_")[0]);

  // The second transfer carries the rest as a piece that starts at the
  // stored length, and arrives whole.
  Bytes rest(object.begin(), object.begin() + kHeader);
  put_le32(rest, 72, uint32_t(stored));
  put_le32(rest, 48, payload_len - uint32_t(stored));
  reseal_object(rest, 0);
  rest.insert(rest.end(), object.begin() + kHeader + stored, object.end());
  ASSERT_EQ(load(package({command_object("ZULR", "Response=OK\r\n\r\n"), rest})), 0);
  pieces = list_files("obj_1_");
  ASSERT_EQ(pieces.size(), 1u);

  int complete = 0;
  const std::u16string piece_name = u16(pieces[0]);
  ASSERT_EQ(ZUL_append_objdata_ff(piece_name.c_str(), partial_name, 0, &complete), 0);
  EXPECT_EQ(complete, 1);
  EXPECT_EQ(ZUL_get_file_size(partial_name), object.size());

  ASSERT_EQ(ZUL_unpack_obj_fnfn(partial_name, u"content.out", 0, nullptr), 0);
  EXPECT_EQ(read_file("content.out"), content);
  EXPECT_NE(ZUL_delete_file(partial_name), 0);
}

}  // namespace
}  // namespace zul::test
