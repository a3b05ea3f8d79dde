// The package loader driven by an in-memory reader: fragmentation, where
// each object goes, the stream left after the package, progress, and the
// hostile inputs it must refuse.
#include <gtest/gtest.h>
#include <zlib.h>
#include <zul.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "container/checksum.h"
#include "container/fields.h"
#include "package_bytes.h"
#include "support/test_support.h"

namespace zul::test {
namespace {

// Releases what the slots hold before the struct itself is deleted. Object files stay on disk,
// which StreamCutInTheThirdBlockKeepsTwoBlocks relies on.
struct PackageDeleter {
  void operator()(ZUL_package* p) const {
    ZUL_clear_package(p, 1);
    delete p;
  }
};
using PackagePtr = std::unique_ptr<ZUL_package, PackageDeleter>;

// The zero fill matters even when no load follows: the deleter passes the package to
// ZUL_clear_package, which must find null pointers and a zero count, not leftover heap bytes.
PackagePtr new_package() {
  auto* p = new ZUL_package;
  std::memset(p, 0, sizeof *p);
  return PackagePtr(p);
}

struct Load {
  int result;
  PackagePtr package;
  size_t position;  // bytes taken from the stream
  size_t reads;
  size_t largest_ask;
};

// The stream lives only for this call, so its counters are copied into the result beside the
// package. CHUNK 0 delivers as much as each read asks for.
Load load(const Bytes& stream_bytes, size_t chunk, ZUL_progress_callback progress = nullptr) {
  MemoryStream stream(stream_bytes, chunk);
  PackagePtr package = new_package();
  int result = ZUL_load_package(memory_reader, &stream.conn, package.get(), progress, 0);
  return {result, std::move(package), stream.position, stream.reads, stream.largest_ask};
}

// What a load leaves in one slot, comparable across loads.
struct SlotView {
  Bytes header;
  Bytes data;
  std::string name_prefix;  // "obj_<i>_" or empty
  Bytes file;
  bool operator==(const SlotView&) const = default;
};

// Copies header bytes, memory block and file contents out of each slot, so the views outlive the
// package and the TempDir. It has to run while both still exist.
std::vector<SlotView> view(const ZUL_package& p) {
  std::vector<SlotView> out;
  for (int32_t i = 0; i < p.object_count && p.objects != nullptr; ++i) {
    const ZUL_object_storage& s = p.objects[i];
    SlotView v;
    auto* h = reinterpret_cast<const uint8_t*>(&s.header);
    v.header.assign(h, h + 128);
    if (s.data != nullptr) v.data.assign(s.data, s.data + s.data_len);
    std::string name = utf8_name(s.file_name);
    if (!name.empty()) {
      // Six characters follow the last underscore: for obj_3_ that underscore is at index 5, so
      // the name is 5 + 7 = 12 long. The tail is dropped from the view, as it may differ between
      // loads.
      EXPECT_EQ(name.size(), name.rfind('_') + 7) << name;
      v.name_prefix = name.substr(0, name.rfind('_') + 1);
      v.file = read_file(name);
    }
    out.push_back(std::move(v));
  }
  return out;
}

// FROM + N must lie within B, as the iterators are not checked.
Bytes slice(const Bytes& b, size_t from, size_t n) {
  return Bytes(b.begin() + from, b.begin() + from + n);
}

// A package holding one of each kind of object the loader tells apart.
struct Mixed {
  Bytes command = command_object("ZULR", "Protocol=2.0|Response=ok|Firmware=02050000\r\n\r\n");
  Bytes small = packed_object("QAPS", pattern_bytes(300, 2));
  Bytes random = pattern_bytes(2000, 3);
  Bytes compressed_small = compressed_object("JOBQ", random);
  Bytes big = stored_object("DFSA", pattern_bytes(40000, 4));
  Bytes tiny = stored_object("NETA", pattern_bytes(10, 5));
  // The content checksum is falsified and the header sealed again, so the header passes and only
  // the check of the unpacked content fails.
  Bytes broken = [] {
    Bytes b = stored_object("QAPS", pattern_bytes(50, 6));
    put_le32(b, obj::kPayloadCrc, 12345);
    reseal_object(b, 0);
    return b;
  }();
  Bytes empty_small = stored_object("JOBQ", {});
  Bytes empty_file = stored_object("DFSB", {});
  // The order here fixes the slot numbers the checks use: command is 0, big 3, tiny 4, broken 5,
  // empty_file 7. Members initialise in declaration order, so this one has to come after the
  // objects it joins.
  Bytes bytes =
      package({command, small, compressed_small, big, tiny, broken, empty_small, empty_file});
};

TEST(PackageLoader, FragmentationDoesNotChangeRecordsOrFiles) {
  Mixed m;
  std::vector<SlotView> reference;
  // 1 splits every field, 7 and 127 fall across the 64- and 128-byte headers, and 16385 lies just
  // above the largest ask that NeverReadsPastThePackage allows.
  for (size_t chunk : {size_t(0), size_t(1), size_t(7), size_t(127), size_t(16385)}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    TempDir dir;
    Load l = load(m.bytes, chunk);
    ASSERT_EQ(l.result, 0);
    EXPECT_EQ(l.package->state, ZUL_STATE_DONE);
    EXPECT_EQ(l.package->remaining, 0);
    EXPECT_EQ(l.package->object_count, 8);
    EXPECT_EQ(std::memcmp(&l.package->header, m.bytes.data(), 64), 0);
    EXPECT_EQ(l.position, m.bytes.size());
    std::vector<SlotView> v = view(*l.package);
    EXPECT_EQ(list_files("").size(), 4u);  // the file-backed objects and the broken one
    if (reference.empty())
      reference = v;
    else
      EXPECT_TRUE(v == reference);
  }
  ASSERT_EQ(reference.size(), 8u);
  // The command object: held in memory, its text unpacked.
  EXPECT_EQ(reference[0].name_prefix, "");
  EXPECT_EQ(std::string(reference[0].data.begin(), reference[0].data.begin() + 46),
            "Protocol=2.0|Response=ok|Firmware=02050000\r\n\r\n");
  // A small packed object: content, then the zero bytes of the block.
  EXPECT_EQ(slice(reference[1].data, 0, 300), pattern_bytes(300, 2));
  // A compressed small object inflates in memory.
  EXPECT_EQ(slice(reference[2].data, 0, 2000), m.random);
  // File-backed objects hold exactly what travelled.
  EXPECT_EQ(reference[3].name_prefix, "obj_3_");
  EXPECT_EQ(reference[3].file, m.big);
  EXPECT_TRUE(reference[3].data.empty());
  EXPECT_EQ(reference[4].name_prefix, "obj_4_");
  EXPECT_EQ(reference[4].file.size(), 138u);
  EXPECT_EQ(reference[4].file, m.tiny);
  // A small object that does not unpack is kept as a file.
  EXPECT_EQ(reference[5].name_prefix, "obj_5_");
  EXPECT_EQ(reference[5].file, m.broken);
  EXPECT_TRUE(reference[5].data.empty());
  // Empty payloads: no content block, and a file with the header alone.
  EXPECT_EQ(reference[6].name_prefix, "");
  EXPECT_TRUE(reference[6].data.empty());
  EXPECT_EQ(reference[7].name_prefix, "obj_7_");
  EXPECT_EQ(reference[7].file, m.empty_file);
}

TEST(PackageLoader, NeverReadsPastThePackage) {
  Mixed m;
  // The trailing text stands for a next answer on the same connection. With chunk 0 the reader
  // hands over all that is asked for, so a single ask beyond the package end would push the
  // position past m.bytes.size().
  Bytes stream = concat({m.bytes, to_bytes("HTTP/1.1 200 OK\r\n\r\nnext")});
  TempDir dir;
  Load l = load(stream, 0);
  ASSERT_EQ(l.result, 0);
  EXPECT_EQ(l.position, m.bytes.size());
  EXPECT_LE(l.largest_ask, 16384u);
}

struct HeldCase {
  const char* type;
  size_t payload;
  bool held;
};

// The limit counts the header: 10111 + 128 = 10239 bytes stay in memory, while 10112 + 128 = 10240
// go to a file. DFSA, MOTA and SRVI go to a file even at 10, 0 and 100 bytes.
TEST(PackageLoader, MemoryHeldByTypeAndSize) {
  const HeldCase cases[] = {
      {"ZULC", 10111, true}, {"ZULC", 10112, false}, {"ZULR", 10111, true},
      {"QAPS", 10111, true}, {"QAPS", 10112, false}, {"JOBQ", 0, true},
      {"DFSA", 10, false},   {"MOTA", 0, false},     {"SRVI", 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.payload));
    TempDir dir;
    Bytes content = pattern_bytes(c.payload, 9);
    Bytes object = stored_object(c.type, content);
    Load l = load(package({object}), 0);
    ASSERT_EQ(l.result, 0);
    const ZUL_object_storage& s = l.package->objects[0];
    if (c.held) {
      EXPECT_EQ(s.file_name[0], 0);
      EXPECT_EQ(Bytes(s.data, s.data + s.data_len), content);
      EXPECT_TRUE(list_files("obj_").empty());
    } else {
      EXPECT_EQ(s.data, nullptr);
      EXPECT_EQ(s.data_len, 0u);
      EXPECT_EQ(slot_file(s), object);
    }
  }
}

// The exact length of every content received in memory, however it ends:
// in zero bytes, in bytes that look like padding, on a block boundary, or
// not at all; stored, enciphered and compressed alike.
TEST(PackageLoader, ReceivedContentGivesItsExactLength) {
  auto with = [](Bytes b, std::initializer_list<uint8_t> tail) {
    b.insert(b.end(), tail);
    return b;
  };
  // A CRC-32 of 0xFFFFFFFF means its internal register is zero, and zero bytes keep it there. This
  // content and the same content with five zeros added therefore share one checksum, and the
  // checksum alone cannot tell where the content ends.
  const Bytes fixed = crc_fixed_point(pattern_bytes(40, 3));
  ASSERT_EQ(crc32(0, fixed.data(), uInt(fixed.size())), 0xFFFFFFFFu);
  const std::vector<std::pair<const char*, Bytes>> contents = {
      {"empty", {}},
      {"one zero", {0}},
      {"ends in a zero", with(pattern_bytes(21, 1), {0})},
      {"ends in nine zeros", with(pattern_bytes(30, 2), {0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"ends in 01", with(pattern_bytes(13, 4), {1})},
      {"ends in 02 02", with(pattern_bytes(14, 5), {2, 2})},
      {"ends in eight 08", with(pattern_bytes(16, 6), {8, 8, 8, 8, 8, 8, 8, 8})},
      {"ends in 08 07 06 05 04 03 02 01", with(pattern_bytes(8, 7), {8, 7, 6, 5, 4, 3, 2, 1})},
      {"a whole number of blocks", pattern_bytes(64, 8)},
      {"CRC fixed point", fixed},
      {"CRC fixed point and zeros", with(fixed, {0, 0, 0, 0, 0})},
  };
  for (const auto& [what, content] : contents) {
    const std::pair<const char*, Bytes> objects[] = {{"stored", stored_object("QAPS", content)},
                                                     {"enciphered", packed_object("QAPS", content)},
                                                     {"compressed", compressed_object("QAPS", content)}};
    for (const auto& [kind, object] : objects) {
      SCOPED_TRACE(std::string(what) + ", " + kind);
      TempDir dir;
      Load l = load(package({object}), 0);
      ASSERT_EQ(l.result, 0);
      const ZUL_object_storage& s = l.package->objects[0];
      // A value no content here has, so a length left unwritten would show.
      uint32_t length = 12345;
      ASSERT_EQ(ZUL_get_content_length(&s, &length), 0);
      EXPECT_EQ(length, content.size());
      if (!content.empty()) {
        EXPECT_EQ(Bytes(s.data, s.data + length), content);
      }
      // A copy of the slot keeps its note.
      ZUL_object_storage copy = s;
      EXPECT_EQ(ZUL_get_content_length(&copy, &length), 0);
      EXPECT_EQ(length, content.size());
    }
  }
}

// An object file loaded into its slot gives its length too; a slot the
// library did not fill, or whose block went or changed, gives -1 and 0.
TEST(PackageLoader, ContentLengthOnlyForBlocksTheLibraryFilled) {
  TempDir dir;
  // Ends in zeros so that the expected 4 cannot come from trimming trailing zeros, which would
  // give 2.
  const Bytes content = {'a', 'b', 0, 0};
  write_file("object", packed_object("DFSA", content));
  ZUL_object_storage slot;
  ZUL_init_object_storage(&slot);
  const std::u16string name = u"object";
  std::copy(name.begin(), name.end(), slot.file_name);
  ASSERT_EQ(ZUL_load_object(&slot), 0);
  uint32_t length = 99;
  ASSERT_EQ(ZUL_get_content_length(&slot, &length), 0);
  EXPECT_EQ(length, 4u);

  // Header and note are those of a filled slot, yet the pointer no longer matches, so the length
  // is refused. The array is on the stack, so neither slot that points to it may be cleared.
  ZUL_object_storage replaced = slot;
  unsigned char other[8] = {};
  replaced.data = other;
  EXPECT_EQ(ZUL_get_content_length(&replaced, &length), -1);
  EXPECT_EQ(length, 0u);
  ZUL_object_storage mine;
  ZUL_init_object_storage(&mine);
  mine.data = other;
  mine.data_len = 8;
  EXPECT_EQ(ZUL_get_content_length(&mine, &length), -1);
  ZUL_clear_object_storage(&slot);
  EXPECT_EQ(ZUL_get_content_length(&slot, &length), -1);
  EXPECT_EQ(ZUL_get_content_length(nullptr, &length), -1);
  EXPECT_EQ(ZUL_get_content_length(&mine, nullptr), -1);
}

// An object that carries no package version gets the package's own, 02050000, in its slot header;
// one already stamped keeps its value.
TEST(PackageLoader, PackageVersionGoesIntoTheSlotCopyOnly) {
  TempDir dir;
  Bytes file_backed = stored_object("DFSA", pattern_bytes(20, 1));
  Bytes held = stored_object("ZULC", to_bytes("A=1\r\n\r\n"));
  Bytes stamped = stored_object("NETA", pattern_bytes(20, 2));
  std::memcpy(stamped.data() + obj::kPackageVersion, "01000000", 8);
  reseal_object(stamped, 0);
  Load l = load(package({file_backed, held, stamped}), 1);
  ASSERT_EQ(l.result, 0);
  const ZUL_object_storage* s = l.package->objects;
  EXPECT_EQ(std::string(s[0].header.package_version, 8), "02050000");
  EXPECT_EQ(std::string(s[1].header.package_version, 8), "02050000");
  EXPECT_EQ(std::string(s[2].header.package_version, 8), "01000000");
  // Filling in the version changes sealed bytes without sealing again, so the slot header of
  // object 0 no longer verifies, while the stamped one was left alone and does.
  EXPECT_EQ(ZUL_verify_object_hdr(&s[0].header), -1);
  EXPECT_EQ(ZUL_verify_object_hdr(&s[2].header), 0);
  // The file and the in-memory copy keep the header as it travelled.
  EXPECT_EQ(slot_file(s[0]), file_backed);
  EXPECT_EQ(std::memcmp(l.package->small_object, held.data(), held.size()), 0);
}

TEST(PackageLoader, StreamCutInTheThirdBlockKeepsTwoBlocks) {
  TempDir dir;
  Bytes object = stored_object("DFSA", pattern_bytes(100000, 7));
  Bytes whole = package({object});
  // 64 + 128 + 32768 + 5000 = 37960 bytes: two full blocks and part of a third.
  Bytes cut(whole.begin(), whole.begin() + 64 + 128 + 32768 + 5000);
  for (size_t chunk : {size_t(0), size_t(1000)}) {
    Load l = load(cut, chunk);
    EXPECT_EQ(l.result, -5);
    EXPECT_EQ(l.package->state, ZUL_STATE_PAYLOAD);
    // The count covers all payload bytes received, 100000 - 37768 = 62232, although the 5000 of
    // the unfinished block never reach the file, which stops at 128 + 32768 = 32896.
    EXPECT_EQ(l.package->remaining, 100000 - 32768 - 5000);
    EXPECT_EQ(slot_file(l.package->objects[0]), slice(object, 0, 128 + 32768));
    // Taken before the reset, since the slot that holds the name goes with the package.
    std::string name = utf8_name(l.package->objects[0].file_name);
    l.package.reset();  // clearing the slots leaves the file on disk
    EXPECT_TRUE(file_exists(name));
  }
}

// Progress is recorded together with how far the stream had been read.
struct ProgressLog {
  const MemoryStream* stream = nullptr;
  std::vector<std::pair<int, size_t>> calls;
};
// The callback receives only an int, so the log reaches it through this global, which must be set
// before a load that reports progress.
ProgressLog* g_progress = nullptr;
void ZUL_CALL record_progress(int value) {
  g_progress->calls.push_back({value, g_progress->stream->position});
}

// Values run up to 500 and follow position * 5 / (package_len / 100): with a package_len of 50000,
// position 25000 gives 125000 / 500 = 250. The inner division truncates first, so the checks keep
// the same order.
TEST(PackageLoader, ProgressFollowsTheBytesReceived) {
  TempDir dir;
  Bytes bytes = package(
      {command_object("ZULR", "A=1\r\n\r\n"), stored_object("DFSA", pattern_bytes(50000, 1))});
  const uint32_t package_len = get_le32(bytes, pkg::kPackageLen);
  MemoryStream stream(bytes, 1000);
  ProgressLog log{&stream, {}};
  g_progress = &log;
  PackagePtr p = new_package();
  ASSERT_EQ(ZUL_load_package(memory_reader, &stream.conn, p.get(), record_progress, 0), 0);
  g_progress = nullptr;
  ASSERT_FALSE(log.calls.empty());
  EXPECT_EQ(log.calls.back().first, 500);
  int fives = 0;
  for (size_t i = 0; i + 1 < log.calls.size(); ++i) {
    auto [value, position] = log.calls[i];
    if (value == 500 && int64_t(position) * 5 / (package_len / 100) != 500) {
      ++fives;  // the unpacking of the memory-held command object
      continue;
    }
    EXPECT_EQ(value, int(int64_t(position) * 5 / (package_len / 100))) << i;
  }
  EXPECT_EQ(fives, 1);
  // One call per read once the package header was in, the command
  // object's unpacking and the closing call.
  EXPECT_EQ(log.calls.size(), stream.reads - 1 + 2);
}

TEST(PackageLoader, SmallPackageLengthGivesOnlyTheClosingCall) {
  TempDir dir;
  Bytes bytes = package({stored_object("DFSA", pattern_bytes(10, 1))});
  // The header claims 100 bytes where the object takes 138. The load still succeeds, and none of
  // the one-byte reads reports progress.
  put_le32(bytes, pkg::kPackageLen, 100);
  reseal_package(bytes);
  MemoryStream stream(bytes, 1);
  ProgressLog log{&stream, {}};
  g_progress = &log;
  PackagePtr p = new_package();
  ASSERT_EQ(ZUL_load_package(memory_reader, &stream.conn, p.get(), record_progress, 0), 0);
  g_progress = nullptr;
  ASSERT_EQ(log.calls.size(), 1u);
  EXPECT_EQ(log.calls[0].first, 500);
}

TEST(PackageLoader, MissingArgumentsTouchNothing) {
  Bytes bytes = package({stored_object("DFSA", {})});
  MemoryStream stream(bytes, 0);
  PackagePtr p = new_package();
  std::memset(p.get(), 0xAB, sizeof(ZUL_package));
  ZUL_package before;
  std::memcpy(&before, p.get(), sizeof before);
  EXPECT_EQ(ZUL_load_package(nullptr, &stream.conn, p.get(), nullptr, 0), -6);
  EXPECT_EQ(ZUL_load_package(memory_reader, nullptr, p.get(), nullptr, 0), -6);
  EXPECT_EQ(ZUL_load_package(memory_reader, &stream.conn, nullptr, nullptr, 0), -6);
  EXPECT_EQ(std::memcmp(&before, p.get(), sizeof before), 0);
  EXPECT_EQ(stream.reads, 0u);
  // Back to zeros before the deleter runs; it would otherwise take 0xAB bytes for pointers and
  // counts.
  std::memset(p.get(), 0, sizeof(ZUL_package));
}

// Streams a hostile peer might send, each refused with -5 and nothing leaked.
struct Hostile {
  const char* name;
  Bytes bytes;
};

// Apart from the empty stream, each entry changes one thing in a good package. Checksum cases flip
// a bit and leave the seal stale; count and length cases seal again, so the refusal has to come
// from the value itself.
std::vector<Hostile> hostile_streams() {
  Bytes command = command_object("ZULR", "A=1\r\n\r\n");
  Bytes file_object = stored_object("DFSA", pattern_bytes(500, 1));
  Bytes good = package({command, file_object});
  std::vector<Hostile> out;
  out.push_back({"empty stream", {}});
  {
    Bytes b = good;
    b[5] ^= 1;
    out.push_back({"package checksum", b});
  }
  {
    Bytes b = good;
    b[64 + 30] ^= 1;
    out.push_back({"first object checksum", b});
  }
  {
    Bytes b = good;
    b[64 + command.size() + 10] ^= 1;
    out.push_back({"second object checksum", b});
  }
  // 0x80000000 and 0xFFFFFFFF are negative as int32. The stream holds only two objects, so a count
  // that passes a range check still fails for want of a third.
  for (uint32_t count : {0u, 65537u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 65536u}) {
    Bytes b = good;
    put_le32(b, pkg::kObjectCount, count);
    reseal_package(b);
    out.push_back({"object count", b});
  }
  for (uint32_t len : {0x80000000u, 0xFFFFFFFFu, 0x7FFFFFFFu}) {
    Bytes b = good;
    put_le32(b, 64 + command.size() + obj::kPayloadLen, len);
    reseal_object(b, 64 + command.size());
    out.push_back({"payload length", b});
  }
  // 0xFFFFFFF0 plus the 128-byte header wraps to 112 in 32 bits, which would look small enough for
  // memory, so this case shows that a wrapped size does not get through.
  for (uint32_t len : {0x80000000u, 0xFFFFFFF0u}) {
    Bytes b = good;
    put_le32(b, 64 + obj::kPayloadLen, len);  // a memory-held type
    reseal_object(b, 64);
    out.push_back({"command payload length", b});
  }
  return out;
}

TEST(PackageLoader, HostileStreamsAreRefused) {
  for (auto& h : hostile_streams()) {
    SCOPED_TRACE(h.name);
    TempDir dir;
    for (size_t chunk : {size_t(0), size_t(1)}) {
      Load l = load(h.bytes, chunk);
      EXPECT_EQ(l.result, -5);
    }
  }
}

// Tries each proper prefix, the empty one included; only the full stream may load. Odd lengths are
// read without a limit, even ones three bytes at a time.
TEST(PackageLoader, EveryCutIsRefused) {
  Bytes bytes = package({command_object("ZULR", "A=1|B=2\r\n\r\n"),
                         stored_object("DFSA", pattern_bytes(50, 1)),
                         packed_object("QAPS", pattern_bytes(30, 2)), stored_object("NETA", {})});
  TempDir dir;
  for (size_t n = 0; n < bytes.size(); ++n) {
    Bytes cut(bytes.begin(), bytes.begin() + n);
    Load l = load(cut, n % 2 ? 0 : 3);
    ASSERT_EQ(l.result, -5) << n;
    // All n bytes are taken before the load gives up, so the failure comes from the missing rest,
    // not from an earlier misreading.
    EXPECT_EQ(l.position, n);
  }
  EXPECT_EQ(load(bytes, 0).result, 0);
}

}  // namespace
}  // namespace zul::test
