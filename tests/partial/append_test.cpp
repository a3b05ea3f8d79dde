// Adding pieces to a partial-object file.
#include <gtest/gtest.h>
#include <zul.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>

#include "container/checksum.h"
#include "container/fields.h"
#include "object_files.h"
#include "support/test_support.h"

namespace zul::test {
namespace {

constexpr uint32_t kWhole = 100000;
constexpr uint32_t kHeld = 32768;
constexpr const char* kGapMessage =
    "there is a gap between new partial data and previous partial data! object will be dropped.\n";

class Append : public ::testing::Test {
 protected:
  TempDir dir;
  const std::vector<uint8_t> content = pattern_bytes(kWhole, 7);
  const std::u16string partial = u16(kPartialName);

  ObjectSpec piece_spec(uint32_t offset) const {
    ObjectSpec spec;
    spec.payload_crc = crc32_of(content);
    spec.piece_offset = offset;
    spec.payload_len = kWhole - offset;
    return spec;
  }

  // Writes the piece at OFFSET holding COUNT bytes of the content.
  void write_piece(const std::string& name, uint32_t offset, uint32_t count) const {
    write_object(name, piece_spec(offset), std::span(content).subspan(offset, count));
  }

  int append(const std::string& piece, int* complete = nullptr) const {
    std::u16string name = u16(piece);
    return ZUL_append_objdata_ff(name.c_str(), partial.c_str(), 0, complete);
  }

  // A partial-object file holding the first kHeld bytes.
  void start_partial() const {
    write_piece("first", 0, kHeld);
    ASSERT_EQ(append("first"), 0);
  }
};

TEST_F(Append, FirstPieceStartsThePartialFile) {
  write_piece("first", 0, kHeld);
  int complete = 7;
  ASSERT_EQ(append("first", &complete), 0);
  EXPECT_EQ(complete, 7);  // only ever set to 1
  EXPECT_TRUE(file_exists("first"));

  std::vector<uint8_t> file = read_file(kPartialName);
  ASSERT_EQ(file.size(), 128u + kHeld);
  EXPECT_EQ(header_field(file, obj::kPayloadLen), kHeld);
  EXPECT_EQ(header_field(file, obj::kTotalLen), kWhole);
  EXPECT_TRUE(header_sound(file));
  // Every other header byte is the piece's.
  std::vector<uint8_t> expected = header_of(piece_spec(0));
  store_le32(&expected[obj::kPayloadLen], kHeld);
  store_le32(&expected[obj::kTotalLen], kWhole);
  seal_object_header(expected.data());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), file.begin()));
  EXPECT_TRUE(std::equal(content.begin(), content.begin() + kHeld, file.begin() + 128));
}

TEST_F(Append, LaterPieceCompletesTheObject) {
  start_partial();
  write_piece("rest", kHeld, kWhole - kHeld);
  int complete = 0;
  {
    FaultyIo io;
    ASSERT_EQ(append("rest", &complete), 0);
    EXPECT_LE(io.largest_read, 65536u);
    // Only the header and the new bytes are written.
    EXPECT_EQ(io.bytes_written, 128u + (kWhole - kHeld));
  }
  EXPECT_EQ(complete, 1);

  std::vector<uint8_t> file = read_file(kPartialName);
  ASSERT_EQ(file.size(), 128u + kWhole);
  EXPECT_EQ(header_field(file, obj::kPayloadLen), kWhole);
  EXPECT_TRUE(header_sound(file));
  // The whole object file: its header (which also records the whole
  // length) and every payload byte.
  std::vector<uint8_t> original = header_of(piece_spec(0));
  store_le32(&original[obj::kTotalLen], kWhole);
  seal_object_header(original.data());
  original.insert(original.end(), content.begin(), content.end());
  EXPECT_TRUE(file == original);
}

TEST_F(Append, EarlierPieceOverwritesFromItsOffset) {
  constexpr uint32_t kOffset = 16384;
  struct Case {
    uint32_t held;           // bytes in the piece file
    uint32_t stored_after;   // payload_len afterwards
    size_t file_size_after;  // stale bytes beyond payload_len stay
  };
  const Case cases[] = {
      {20000, kOffset + 20000, 128 + kOffset + 20000},
      {10000, kOffset + 10000, 128 + kHeld},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held);
    ZUL_delete_file(partial.c_str());
    start_partial();
    // Marked bytes show which part of the file the piece wrote.
    std::vector<uint8_t> marked = pattern_bytes(c.held, 99);
    write_object("again", piece_spec(kOffset), marked);
    std::vector<uint8_t> before = read_file(kPartialName);
    int complete = 0;
    {
      FaultyIo io;
      ASSERT_EQ(append("again", &complete), 0);
      // The stored bytes before the offset are neither read nor rewritten.
      EXPECT_EQ(io.bytes_written, 128u + c.held);
      EXPECT_EQ(io.bytes_read, 128u + 128u + c.held);
    }
    EXPECT_EQ(complete, 0);
    std::vector<uint8_t> file = read_file(kPartialName);
    ASSERT_EQ(file.size(), c.file_size_after);
    EXPECT_EQ(header_field(file, obj::kPayloadLen), c.stored_after);
    EXPECT_EQ(header_field(file, obj::kTotalLen), kWhole);
    EXPECT_TRUE(header_sound(file));
    EXPECT_TRUE(
        std::equal(before.begin() + 128, before.begin() + 128 + kOffset, file.begin() + 128));
    EXPECT_TRUE(std::equal(marked.begin(), marked.end(), file.begin() + 128 + kOffset));
    if (file.size() > 128 + kOffset + c.held) {
      EXPECT_TRUE(std::equal(file.begin() + 128 + kOffset + c.held, file.end(),
                             before.begin() + 128 + kOffset + c.held));
    }
  }
}

TEST_F(Append, GapIsRefusedWithItsMessage) {
  start_partial();
  write_piece("far", 40000, 1000);
  std::vector<uint8_t> before = read_file(kPartialName);
  ::testing::internal::CaptureStderr();
  int complete = 0;
  EXPECT_EQ(append("far", &complete), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), kGapMessage);
  EXPECT_EQ(complete, 0);
  EXPECT_TRUE(read_file(kPartialName) == before);
  EXPECT_TRUE(file_exists("far"));
}

// A piece at the end of the stored bytes joins without a gap.
TEST_F(Append, PieceAtTheStoredLengthJoins) {
  start_partial();
  write_piece("next", kHeld, 1000);
  ASSERT_EQ(append("next"), 0);
  EXPECT_EQ(header_field(read_file(kPartialName), obj::kPayloadLen), kHeld + 1000);
}

// A failing read ends the copy as the end of the piece would.
TEST_F(Append, FailingReadEndsTheCopy) {
  start_partial();
  write_piece("rest", kHeld, kWhole - kHeld);
  int complete = 0;
  {
    FaultyIo io;
    io.fail_read_at = 4;  // piece header, stored header, one block, then this
    ASSERT_EQ(append("rest", &complete), 0);
  }
  EXPECT_EQ(complete, 0);
  std::vector<uint8_t> file = read_file(kPartialName);
  EXPECT_EQ(header_field(file, obj::kPayloadLen), kHeld + 65536);
  EXPECT_TRUE(header_sound(file));
  EXPECT_TRUE(std::equal(content.begin(), content.begin() + kHeld + 65536, file.begin() + 128));
}

// Bytes a malformed piece holds beyond its payload are not the object's.
TEST_F(Append, BytesBeyondThePiecePayloadAreNotCopied) {
  start_partial();
  std::vector<uint8_t> bytes(content.begin() + kHeld, content.end());
  bytes.resize(bytes.size() + 5000, 0xEE);
  write_object("long", piece_spec(kHeld), bytes);
  int complete = 0;
  ASSERT_EQ(append("long", &complete), 0);
  EXPECT_EQ(complete, 1);
  std::vector<uint8_t> file = read_file(kPartialName);
  ASSERT_EQ(file.size(), 128u + kWhole);
  EXPECT_EQ(header_field(file, obj::kPayloadLen), kWhole);
}

enum class After { unchanged, deleted };

struct FailureCase {
  const char* what;
  std::function<void(ObjectSpec&)> change;  // applied to the piece at 32768
  std::function<void(FaultyIo&)> faults;
  After partial;
  const char* reason = nullptr;  // in the library's reason, when given
};

// The reason of the last failure holds WHAT.
void expect_reason(const char* what) {
  if (what == nullptr) return;
  char text[512] = {};
  ZUL_last_error(text, sizeof text);
  EXPECT_NE(std::string(text).find(what), std::string::npos) << text;
}

// A piece of another object alike in identity and versions (so in file
// name) is refused, and the reason says so.
constexpr const char* kOther = "the piece belongs to another object";
constexpr const char* kOtherKept = "the complete file is kept";

TEST_F(Append, FailuresOnAnExistingPartialFile) {
  const FailureCase cases[] = {
      {"payload_crc differs", [](ObjectSpec& s) { s.payload_crc ^= 1; }, nullptr, After::deleted, kOther},
      {"flags differ", [](ObjectSpec& s) { s.flags = ZUL_OBJ_COMPRESSED; }, nullptr,
       After::deleted, kOther},
      {"whole length differs", [](ObjectSpec& s) { s.payload_len -= 1; }, nullptr, After::deleted, kOther},
      {"gap", [](ObjectSpec& s) { s.piece_offset += 1, s.payload_len -= 1; }, nullptr,
       After::unchanged},
      {"whole length past 32 bits",
       [](ObjectSpec& s) { s.payload_len = std::numeric_limits<uint32_t>::max(); }, nullptr,
       After::unchanged},
      {"cannot be opened for writing", nullptr, [](FaultyIo& f) { f.fail_open_existing_rw = true; },
       After::deleted},
      {"header cannot be read", nullptr, [](FaultyIo& f) { f.fail_read_rw = true; },
       After::unchanged},
      {"seek to the offset fails", nullptr, [](FaultyIo& f) { f.fail_seek_at = 1; },
       After::deleted},
      {"data write fails", nullptr, [](FaultyIo& f) { f.fail_write_at = 1; }, After::deleted},
      {"header write fails", nullptr, [](FaultyIo& f) { f.fail_write_at = 2; }, After::deleted},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    ZUL_delete_file(partial.c_str());
    start_partial();
    ObjectSpec spec = piece_spec(kHeld);
    if (c.change) c.change(spec);
    write_object("piece", spec, std::span(content).subspan(kHeld, 1000));
    std::vector<uint8_t> before = read_file(kPartialName);
    int complete = 0;
    int result;
    ::testing::internal::CaptureStderr();
    {
      FaultyIo io;
      if (c.faults) c.faults(io);
      result = append("piece", &complete);
    }
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(complete, 0);
    EXPECT_TRUE(file_exists("piece"));
    expect_reason(c.reason);
    if (c.partial == After::deleted)
      EXPECT_FALSE(file_exists(kPartialName));
    else
      EXPECT_TRUE(read_file(kPartialName) == before);
  }
}

// A complete file is never dropped: a piece that does not fit it, or a
// write that fails on it, leaves it as it was.
TEST_F(Append, CompleteFileIsNeverDeleted) {
  const FailureCase cases[] = {
      {"payload_crc differs", [](ObjectSpec& s) { s.payload_crc ^= 1; }, nullptr, After::unchanged, kOtherKept},
      {"flags differ", [](ObjectSpec& s) { s.flags = ZUL_OBJ_COMPRESSED; }, nullptr, After::unchanged, kOtherKept},
      {"whole length differs", [](ObjectSpec& s) { s.payload_len -= 1; }, nullptr, After::unchanged, kOtherKept},
      {"seek to the offset fails", nullptr, [](FaultyIo& f) { f.fail_seek_at = 1; }, After::unchanged},
      {"data write fails", nullptr, [](FaultyIo& f) { f.fail_write_at = 1; }, After::unchanged},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    ZUL_delete_file(partial.c_str());
    start_partial();
    write_piece("rest", kHeld, kWhole - kHeld);
    int complete = 0;
    ASSERT_EQ(append("rest", &complete), 0);
    ASSERT_EQ(complete, 1);
    ObjectSpec spec = piece_spec(kHeld);
    if (c.change) c.change(spec);
    write_object("piece", spec, std::span(content).subspan(kHeld, 1000));
    std::vector<uint8_t> before = read_file(kPartialName);
    int result;
    {
      FaultyIo io;
      if (c.faults) c.faults(io);
      result = append("piece");
    }
    EXPECT_EQ(result, -1);
    expect_reason(c.reason);
    ASSERT_TRUE(file_exists(kPartialName));
    EXPECT_TRUE(read_file(kPartialName) == before);
  }
}

TEST_F(Append, PiecesThatCannotBeRead) {
  start_partial();
  std::vector<uint8_t> before = read_file(kPartialName);
  std::vector<uint8_t> bad = header_of(piece_spec(kHeld));
  bad[obj::kVersion] ^= 1;  // checksum no longer fits
  write_file("bad", bad);
  std::vector<uint8_t> cut = header_of(piece_spec(kHeld));
  cut.pop_back();
  write_file("short", cut);
  for (const char* piece : {"missing", "bad", "short"}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(append(piece), -1);
    EXPECT_TRUE(read_file(kPartialName) == before);
  }
  EXPECT_EQ(ZUL_append_objdata_ff(nullptr, partial.c_str(), 0, nullptr), -1);
  EXPECT_EQ(ZUL_append_objdata_ff(u"bad", nullptr, 0, nullptr), -1);
  EXPECT_TRUE(read_file(kPartialName) == before);
}

TEST_F(Append, NoPartialFileYet) {
  // A later piece cannot start a file.
  write_piece("later", kHeld, 1000);
  EXPECT_EQ(append("later"), -1);
  EXPECT_FALSE(file_exists(kPartialName));

  // Nor can it take over a file of 128 bytes or less.
  write_file(kPartialName, std::vector<uint8_t>(100, 0xAB));
  EXPECT_EQ(append("later"), -1);
  EXPECT_TRUE(read_file(kPartialName) == std::vector<uint8_t>(100, 0xAB));

  // The first piece does, writing over such a file without truncating it.
  write_file(kPartialName, std::vector<uint8_t>(128, 0xAB));
  write_piece("first", 0, 10);
  ASSERT_EQ(append("first"), 0);
  std::vector<uint8_t> file = read_file(kPartialName);
  ASSERT_EQ(file.size(), 138u);
  EXPECT_EQ(header_field(file, obj::kPayloadLen), 10u);
  EXPECT_TRUE(header_sound(file));
}

// A link planted under the partial-object name, dangling or not, is never
// followed: neither the file it points to is created, nor one that exists
// written (the link itself may be dropped like any unusable partial file).
TEST_F(Append, PartialFileThatIsALinkIsNotFollowed) {
  write_piece("first", 0, kHeld);
  const std::vector<uint8_t> kept(300, 0x5A);
  write_file("existing", kept);
  for (const char* target : {"planted", "existing"}) {
    SCOPED_TRACE(target);
    std::filesystem::remove(kPartialName);
    std::error_code made;
    std::filesystem::create_symlink(target, kPartialName, made);
    // wine makes no symbolic links (the refusal itself is built for Windows).
    if (made) GTEST_SKIP() << "no symbolic links here: " << made.message();
    EXPECT_EQ(append("first"), -1);
  }
  EXPECT_FALSE(file_exists("planted"));
  EXPECT_TRUE(read_file("existing") == kept);
}

TEST_F(Append, NewPartialFileFailures) {
  write_piece("first", 0, 1000);
  {
    FaultyIo io;
    io.fail_write_at = 1;  // the first header
    EXPECT_EQ(append("first"), -1);
  }
  EXPECT_FALSE(file_exists(kPartialName));

  std::u16string elsewhere = u"no-such-dir/part";
  EXPECT_EQ(ZUL_append_objdata_ff(u"first", elsewhere.c_str(), 0, nullptr), -1);
  EXPECT_TRUE(list_files("").size() == 1);  // only the piece
}

}  // namespace
}  // namespace zul::test
