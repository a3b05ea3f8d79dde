// Making "the rest from offset N" pieces of whole object files, and
// completing a partial-object file with them.
#include <gtest/gtest.h>
#include <zul.h>

#include <cstdint>
#include <functional>

#include "container/checksum.h"
#include "container/fields.h"
#include "object_files.h"
#include "support/test_support.h"

namespace zul::test {
namespace {

constexpr uint32_t kWhole = 200000;  // more than three copy blocks

class Piece : public ::testing::Test {
 protected:
  TempDir dir;
  const std::vector<uint8_t> content = pattern_bytes(kWhole, 11);

  // Length and checksum fit CONTENT whole, so a case that cuts the bytes or edits a field departs
  // from a sound object only there.
  ObjectSpec whole_spec() const {
    ObjectSpec spec;
    spec.payload_crc = crc32_of(content);
    spec.payload_len = kWhole;
    return spec;
  }
  int make(const std::string& object, const std::string& piece, uint32_t offset) const {
    std::u16string o = u16(object), p = u16(piece);
    return ZUL_make_piece_fnfn(o.c_str(), p.c_str(), offset);
  }
};

TEST_F(Piece, RestFromEachOffsetCompletesThePartialFile) {
  write_object("whole", whole_spec(), content);
  // The ends matter: 0 copies everything, 199999 leaves one byte and 200000 leaves a header alone.
  // 65543 lies past the first 65536 bytes and leaves 134457, so that piece has 134585 bytes with
  // its header.
  for (uint32_t offset : {0u, 1u, 65536u + 7u, kWhole - 1, kWhole}) {
    SCOPED_TRACE(offset);
    ASSERT_EQ(0, make("whole", "piece", offset));
    std::vector<uint8_t> piece = read_file("piece");
    ASSERT_EQ(size_t(128) + kWhole - offset, piece.size());
    EXPECT_TRUE(header_sound(piece));
    EXPECT_EQ(offset, header_field(piece, obj::kPieceOffset));
    EXPECT_EQ(kWhole - offset, header_field(piece, obj::kPayloadLen));
    // The total stays 200000 at every offset, while the payload length shrinks to what the piece
    // carries.
    EXPECT_EQ(kWhole, header_field(piece, obj::kTotalLen));
    EXPECT_TRUE(std::equal(piece.begin() + 128, piece.end(), content.begin() + offset));

    // A partial-object file that holds the first OFFSET bytes (a header
    // alone when OFFSET is 0) takes the piece and becomes the whole object.
    write_object("first", whole_spec(), std::span(content).first(offset));
    const std::u16string partial = u16(kPartialName), first = u16("first"), rest = u16("piece");
    // The round before left a completed file under this name, and the new one must start without
    // it.
    ZUL_delete_file(partial.c_str());
    // At offset 0 there is no first append, so the piece itself has to start the partial file. At
    // 200000 the first append brings every byte, and the empty piece must still report completion.
    if (offset > 0) {
      ASSERT_EQ(0, ZUL_append_objdata_ff(first.c_str(), partial.c_str(), 0, nullptr));
    }
    int complete = 0;
    ASSERT_EQ(0, ZUL_append_objdata_ff(rest.c_str(), partial.c_str(), 0, &complete));
    EXPECT_EQ(1, complete);
    std::vector<uint8_t> done = read_file(kPartialName);
    ASSERT_EQ(size_t(128) + kWhole, done.size());
    EXPECT_EQ(kWhole, header_field(done, obj::kPayloadLen));
    EXPECT_EQ(0u, header_field(done, obj::kPieceOffset));
    EXPECT_TRUE(std::equal(done.begin() + 128, done.end(), content.begin()));
  }
}

struct RefusedCase {
  const char* name;
  std::function<void(const std::vector<uint8_t>& content, ObjectSpec spec)> prepare;
  uint32_t offset;
};

TEST_F(Piece, RefusedSourcesLeaveThePieceFileAlone) {
  const RefusedCase cases[] = {
      {"offset beyond the payload", [](auto& c, ObjectSpec s) { write_object("object", s, c); }, kWhole + 1},
      {"cut object", [](auto& c, ObjectSpec s) { write_object("object", s, std::span(c).first(1000)); }, 10},
      {"longer than its header says",
       [](auto& c, ObjectSpec s) {
         s.payload_len = kWhole - 1;
         write_object("object", s, c);
       },
       10},
      {"itself a piece",
       [](auto& c, ObjectSpec s) {
         // Offset, length and bytes agree here (199995 bytes from offset 5), so a check of the
         // length against the file cannot be what refuses it.
         s.piece_offset = 5;
         s.payload_len = kWhole - 5;
         write_object("object", s, std::span(c).subspan(5));
       },
       10},
      {"bad header checksum",
       [](auto& c, ObjectSpec s) {
         write_object("object", s, c);
         std::vector<uint8_t> f = read_file("object");
         f[30] ^= 1;
         write_file("object", f);
       },
       10},
      {"no object file", [](auto&, ObjectSpec) {}, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the last case would find the object of the case before it.
    std::remove("object");
    write_file("piece", {1, 2, 3});
    c.prepare(content, whole_spec());
    EXPECT_EQ(-1, make("object", "piece", c.offset));
    EXPECT_EQ(std::vector<uint8_t>({1, 2, 3}), read_file("piece"));
  }
  write_object("object", whole_spec(), content);
  // Source and target are one file here; its size must show that it was not cut.
  EXPECT_EQ(-1, make("object", "object", 10));
  EXPECT_EQ(read_file("object").size(), size_t(128) + kWhole);
  std::u16string name = u16("object");
  EXPECT_EQ(-1, ZUL_make_piece_fnfn(nullptr, name.c_str(), 0));
  EXPECT_EQ(-1, ZUL_make_piece_fnfn(name.c_str(), nullptr, 0));
}

TEST_F(Piece, FailedWriteLeavesNoPiece) {
  write_object("whole", whole_spec(), content);
  for (int failing = 1; failing <= 3; ++failing) {
    SCOPED_TRACE(failing);
    {
      // The source is written before this, so its writes are not counted, and each round starts
      // again from call 1. The scope ends the faults before the piece is looked for.
      FaultyIo io;
      io.fail_write_at = failing;
      EXPECT_EQ(-1, make("whole", "piece", 100));
    }
    EXPECT_FALSE(file_exists("piece"));
  }
}

}  // namespace
}  // namespace zul::test
