// Unpacking in memory, from descriptor to descriptor and by names, and
// loading object files into slots.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zul.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "container/fields.h"
#include "object_builder.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace zul::test {
namespace {

constexpr uint32_t kStored = 0, kCompressed = ZUL_OBJ_COMPRESSED, kEnciphered = ZUL_OBJ_ENCIPHERED,
                   kBoth = ZUL_OBJ_COMPRESSED | ZUL_OBJ_ENCIPHERED;

struct Memory {
  int result = -2;
  unsigned char* content = nullptr;
  uint32_t length = 0;
  ~Memory() { std::free(content); }
};

void unpack_memory(Memory& m, const Bytes& object, size_t length) {
  static unsigned char sentinel;
  m.content = &sentinel;  // must be overwritten on every path
  m.length = 99;
  m.result = ZUL_unpack_obj(object.data(), uint32_t(length), &m.content, &m.length, nullptr);
  if (m.result != 0) {
    EXPECT_EQ(m.content, nullptr);
    EXPECT_EQ(m.length, 0u);
    m.content = nullptr;
  }
}

// ZUL_unpack_obj_ff from a file holding OBJECT into a fresh output file.
int unpack_descriptors(const Bytes& object, Bytes& output, ZUL_progress_callback progress = nullptr) {
  write_file("in.obj", object);
  platform::delete_file(u"out.bin");
  int in = platform::open_read(u"in.obj");
  int out = platform::open_read_write(u"out.bin", true, 0600);
  int r = ZUL_unpack_obj_ff(in, out, 0, progress);
  platform::close_fd(in);
  platform::close_fd(out);
  output = read_file("out.bin");
  return r;
}

int unpack_names(const Bytes& object, Bytes& output) {
  write_file("named.obj", object);
  ::unlink("named.out");
  int r = ZUL_unpack_obj_fnfn(u"named.obj", u"named.out", 0, nullptr);
  output = read_file("named.out");
  return r;
}

struct FormCase {
  const char* name;
  uint32_t flags;
  Bytes content;
};

std::vector<FormCase> form_cases() {
  const Bytes noise = pattern_bytes(1000, 11);       // does not shrink when compressed
  const Bytes big_noise = pattern_bytes(200003, 12);  // several chunks and windows
  const Bytes zeros(300000, 0);                       // inflates far beyond its payload
  return {
      {"stored", kStored, noise},
      {"stored, several chunks", kStored, big_noise},
      {"enciphered", kEnciphered, noise},
      {"enciphered, several chunks", kEnciphered, big_noise},
      {"enciphered, empty", kEnciphered, {}},
      {"compressed", kCompressed, noise},
      {"compressed, several chunks", kCompressed, big_noise},
      {"compressed beyond payload_len", kCompressed, zeros},
      {"enciphered and compressed", kBoth, noise},
      {"enciphered and compressed, several chunks", kBoth, big_noise},
      {"enciphered and compressed beyond payload_len", kBoth, zeros},
  };
}

TEST(Unpack, EveryFormInMemoryByDescriptorsAndByNames) {
  TempDir dir;
  for (const FormCase& c : form_cases()) {
    SCOPED_TRACE(c.name);
    const Bytes object = object_of(c.flags, c.content);
    const uint32_t payload_len = load_le32(&object[obj::kPayloadLen]);

    Memory m;
    unpack_memory(m, object, object.size());
    if (c.content.size() <= payload_len) {
      ASSERT_EQ(m.result, 0);
      EXPECT_EQ(m.length, payload_len);
      EXPECT_EQ(Bytes(m.content, m.content + c.content.size()), c.content);
      for (size_t i = c.content.size(); i < m.length; ++i) ASSERT_EQ(m.content[i], 0) << i;
    } else {
      // The content block has room for payload_len bytes only.
      EXPECT_EQ(m.result, -1);
    }

    Bytes output;
    EXPECT_EQ(unpack_descriptors(object, output), 0);
    EXPECT_EQ(output, c.content);
    EXPECT_EQ(unpack_names(object, output), 0);
    EXPECT_EQ(output, c.content);
  }
}

// The exact content length in memory, also for content that ends in zero
// bytes, which the zero-filled block cannot tell from its padding.
TEST(Unpack, ContentLengthIsExactInEveryForm) {
  Bytes zero_tail = pattern_bytes(1000, 3);
  zero_tail.insert(zero_tail.end(), 13, 0);
  const struct {
    const char* name;
    Bytes content;
  } contents[] = {{"empty", {}}, {"one zero byte", Bytes(1, 0)}, {"a whole block of zeros", Bytes(8, 0)},
                  {"noise", pattern_bytes(1001, 5)}, {"ends in thirteen zeros", zero_tail}};
  for (uint32_t flags : {kStored, kEnciphered, kCompressed, kBoth}) {
    for (const auto& c : contents) {
      SCOPED_TRACE(std::string(c.name) + ", flags " + std::to_string(flags));
      const Bytes object = object_of(flags, c.content);
      const uint32_t payload_len = load_le32(&object[obj::kPayloadLen]);
      unsigned char* content = nullptr;
      uint32_t length = 99, exact = 99;
      int r = ZUL_unpack_obj_content(object.data(), uint32_t(object.size()), &content, &length, &exact, nullptr);
      if (c.content.size() > payload_len) {  // inflates past the block: refused as by ZUL_unpack_obj
        EXPECT_EQ(r, -1);
        continue;
      }
      ASSERT_EQ(r, 0);
      EXPECT_EQ(length, payload_len);
      EXPECT_EQ(exact, c.content.size());
      EXPECT_EQ(Bytes(content, content + exact), c.content);
      std::free(content);
    }
  }
  // Refusals clear every output; the exact length is required.
  const Bytes object = object_of(kEnciphered, pattern_bytes(100, 1));
  unsigned char* content = reinterpret_cast<unsigned char*>(1);
  uint32_t length = 5, exact = 5;
  EXPECT_EQ(ZUL_unpack_obj_content(object.data(), 100, &content, &length, &exact, nullptr), -1);
  EXPECT_EQ(content, nullptr);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(exact, 0u);
  content = reinterpret_cast<unsigned char*>(1);
  EXPECT_EQ(ZUL_unpack_obj_content(object.data(), uint32_t(object.size()), &content, &length, nullptr, nullptr), -1);
  EXPECT_EQ(content, nullptr);
}

// In memory the content block has payload_len bytes of room.  Content that
// fits exactly unpacks; content one byte longer fails even when the part
// that fits would pass the content check (an empty part always has CRC 0).
TEST(Unpack, InflatedContentMustFitTheRoomExactly) {
  const Bytes content = pattern_bytes(1000, 5);
  const Bytes stream = zlib_compress(content);
  struct Case {
    uint32_t room;
    uint32_t payload_crc;
    int expected;
  } cases[] = {
      {1000, crc_of(content), 0},
      {999, crc_of(Bytes(content.begin(), content.end() - 1)), -1},
      {0, 0, -1},
  };
  for (const Case& c : cases) {
    const Bytes object = make_object({kCompressed, c.room, 128, c.payload_crc}, stream);
    Memory m;
    unpack_memory(m, object, object.size());
    EXPECT_EQ(m.result, c.expected) << "room " << c.room;
    if (m.result == 0) {
      EXPECT_EQ(Bytes(m.content, m.content + 1000), content);
    }
  }
}

TEST(Unpack, OneFlippedPayloadBitFailsEveryForm) {
  TempDir dir;
  for (const FormCase& c : form_cases()) {
    if (c.content.empty()) continue;
    SCOPED_TRACE(c.name);
    Bytes object = object_of(c.flags, c.content);
    object[128 + (object.size() - 128) / 2] ^= 0x10;
    Memory m;
    unpack_memory(m, object, object.size());
    EXPECT_EQ(m.result, -1);
    Bytes output;
    EXPECT_EQ(unpack_descriptors(object, output), -1);
    EXPECT_EQ(unpack_names(object, output), -1);
  }
}

// The last deciphered block decides what is taken for padding; anything
// that is not 1 to 8 bytes of their own value stays, and the CRC decides.
TEST(Unpack, PaddingIsRemovedOnlyWhenWellFormed) {
  TempDir dir;
  struct Case {
    const char* name;
    Bytes tail;  // the end of a 16-byte plain payload
    size_t content;
  };
  const Case cases[] = {
      {"three 3s", {3, 3, 3}, 13},
      {"eight 8s", Bytes(8, 8), 8},
      {"single 1", {1}, 15},
      {"9 is no padding", {9}, 16},
      {"3 after a non-3", {3, 7, 3}, 16},
      {"3 after one 3", {7, 3, 3}, 16},
      {"0 removes nothing", {0}, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes plain = pattern_bytes(16, 5);
    for (uint8_t& b : plain) b |= 0x80;  // no accidental padding values
    std::copy(c.tail.begin(), c.tail.end(), plain.end() - long(c.tail.size()));
    const Bytes content(plain.begin(), plain.begin() + long(c.content));
    const Bytes object =
        make_object({kEnciphered, 16, 128, crc_of(content)}, des_cbc(plain, true));
    Memory m;
    unpack_memory(m, object, object.size());
    ASSERT_EQ(m.result, 0);
    EXPECT_EQ(m.length, 16u);
    EXPECT_EQ(Bytes(m.content, m.content + c.content), content);
    Bytes output;
    EXPECT_EQ(unpack_descriptors(object, output), 0);
    EXPECT_EQ(output, content);

    // The same payload declared with the CRC of the other reading fails.
    const Bytes other = c.content == 16 ? Bytes(plain.begin(), plain.end() - 1) : plain;
    const Bytes wrong = make_object({kEnciphered, 16, 128, crc_of(other)}, des_cbc(plain, true));
    Memory refused;
    unpack_memory(refused, wrong, wrong.size());
    EXPECT_EQ(refused.result, -1);
    EXPECT_EQ(unpack_descriptors(wrong, output), -1);
  }
}

TEST(Unpack, MemoryRefusesBadObjectsAndClearsOutputs) {
  const Bytes good = object_of(kEnciphered, pattern_bytes(1000));
  Bytes bad_header = good;
  bad_header[10] ^= 1;
  Bytes long_header = make_object({kStored, 22, 200, 0}, Bytes(22, 0));  // 150 bytes
  struct Case {
    const char* name;
    const Bytes* object;
    size_t length;
  };
  const Case cases[] = {
      {"127 bytes", &good, 127},
      {"header_len 200 of 150 bytes", &long_header, 150},
      {"wrong header checksum", &bad_header, bad_header.size()},
      {"truncated payload", &good, good.size() - 3},
      {"payload short by two blocks", &good, good.size() - 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Memory m;
    unpack_memory(m, *c.object, c.length);
    EXPECT_EQ(m.result, -1);
  }

  unsigned char* content = nullptr;
  uint32_t length = 5;
  EXPECT_EQ(ZUL_unpack_obj(nullptr, 200, &content, &length, nullptr), -1);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(ZUL_unpack_obj(good.data(), uint32_t(good.size()), nullptr, &length, nullptr), -1);
  EXPECT_EQ(ZUL_unpack_obj(good.data(), uint32_t(good.size()), &content, nullptr, nullptr), -1);
  EXPECT_EQ(content, nullptr);
}

TEST(Unpack, PayloadLenTheHeapCannotGiveFailsCleanly) {
  const Bytes object = make_object({kStored, 0xFFFFFFF0u, 128, 0}, Bytes(64, 1));
  refuse_malloc_above(1u << 30);
  Memory m;
  unpack_memory(m, object, object.size());
  refuse_malloc_above(0);
  EXPECT_EQ(m.result, -1);
}

std::vector<int> g_progress;
void ZUL_CALL record_progress(int value) { g_progress.push_back(value); }

TEST(Unpack, FileProgressOnTwentyChunks) {
  TempDir dir;
  // 128 + n + 8 = 20 * 65536 with n a multiple of 8.
  const Bytes content = pattern_bytes(20 * 65536 - 128 - 8, 9);
  unsigned char* packed = nullptr;
  uint32_t packed_len = 0;
  ASSERT_EQ(ZUL_pack_obj(content.data(), int32_t(content.size()), "DFSA", "d", "v", &packed,
                         &packed_len),
            0);
  ASSERT_EQ(packed_len, 20u * 65536);
  const Bytes object(packed, packed + packed_len);
  std::free(packed);

  g_progress.clear();
  Bytes output;
  ASSERT_EQ(unpack_descriptors(object, output, record_progress), 0);
  EXPECT_EQ(g_progress, (std::vector<int>{0, 200, 400, 500}));
  EXPECT_EQ(output, content);

  // A failed unpack reports no completion.
  Bytes broken = object;
  broken.back() ^= 1;
  g_progress.clear();
  EXPECT_EQ(unpack_descriptors(broken, output, record_progress), -1);
  EXPECT_EQ(g_progress, (std::vector<int>{0, 200, 400}));

  // In memory only completion is reported.
  g_progress.clear();
  unsigned char* block = nullptr;
  uint32_t block_len = 0;
  ASSERT_EQ(ZUL_unpack_obj(object.data(), uint32_t(object.size()), &block, &block_len,
                           record_progress),
            0);
  std::free(block);
  EXPECT_EQ(g_progress, (std::vector<int>{500}));
}

TEST(Unpack, HeaderOnlyFileGivesEmptyOutput) {
  TempDir dir;
  Bytes output{1};
  EXPECT_EQ(unpack_descriptors(make_object({kEnciphered, 0, 128, 0}, {}), output), 0);
  EXPECT_TRUE(output.empty());
  EXPECT_EQ(unpack_descriptors(make_object({kEnciphered, 0, 128, 1}, {}), output), -1);
  EXPECT_EQ(unpack_descriptors(Bytes(127, 0), output), -1);  // shorter than a header
  EXPECT_EQ(ZUL_unpack_obj_ff(-1, 1, 0, nullptr), -1);
  EXPECT_EQ(ZUL_unpack_obj_ff(0, -1, 0, nullptr), -1);
}

// Faulty I/O: reads that deliver a few bytes at a time, writes that fail.
ssize_t dribbling_read(int fd, void* buf, size_t n) {
  return platform::system_io().read(fd, buf, n < 1001 ? n : 1001);
}
ssize_t failing_write(int, const void*, size_t) {
  errno = ENOSPC;
  return -1;
}
struct IoOverride {
  platform::Io table = platform::system_io();
  ~IoOverride() { platform::set_io(nullptr); }
  void apply() { platform::set_io(&table); }
};

TEST(Unpack, FileFunctionsGoThroughThePlatformIo) {
  TempDir dir;
  const Bytes content = pattern_bytes(150000, 4);
  for (uint32_t flags : {kStored, kEnciphered, kCompressed, kBoth}) {
    SCOPED_TRACE(flags);
    const Bytes object = object_of(flags, content);
    Bytes output;
    {
      IoOverride io;
      io.table.read = dribbling_read;  // short reads must not split cipher blocks
      io.apply();
      ASSERT_EQ(unpack_descriptors(object, output), 0);
    }
    EXPECT_EQ(output, content);
    IoOverride io;
    io.table.write = failing_write;
    io.apply();
    EXPECT_EQ(unpack_descriptors(object, output), -1);
  }
}

TEST(Unpack, ByNamesCreatesTheOutputOnlyWhenTheInputExists) {
  TempDir dir;
  const Bytes content = pattern_bytes(3000, 2);
  write_file("a.obj", object_of(kEnciphered, content));
  ASSERT_EQ(ZUL_unpack_obj_fnfn(u"a.obj", u"a.out", 0, nullptr), 0);
  EXPECT_EQ(read_file("a.out"), content);
#if !defined(_WIN32)  // Windows files have no execute permission
  struct stat st;
  ASSERT_EQ(::stat("a.out", &st), 0);
  EXPECT_EQ(st.st_mode & 0700, 0700u);
#endif

  // An existing longer output is written from its start, not emptied.
  Bytes longer(5000, 0xEE);
  write_file("b.out", longer);
  ASSERT_EQ(ZUL_unpack_obj_fnfn(u"a.obj", u"b.out", 0, nullptr), 0);
  std::copy(content.begin(), content.end(), longer.begin());
  EXPECT_EQ(read_file("b.out"), longer);

  // Inputs that give no header create nothing, as a missing one does.
  ASSERT_TRUE(std::filesystem::create_directory("a.dir"));
  write_file("short.obj", Bytes(100, 1));
  for (const char16_t* input : {u"missing.obj", u"a.dir", u"short.obj"}) {
    EXPECT_EQ(ZUL_unpack_obj_fnfn(input, u"c.out", 0, nullptr), -1);
    EXPECT_FALSE(file_exists("c.out"));
  }
  EXPECT_EQ(ZUL_unpack_obj_fnfn(nullptr, u"c.out", 0, nullptr), -1);
  EXPECT_EQ(ZUL_unpack_obj_fnfn(u"a.obj", nullptr, 0, nullptr), -1);
  EXPECT_FALSE(file_exists("c.out"));
}

TEST(LoadObject, LoadsIntoAnEmptySlotOnly) {
  TempDir dir;
  const Bytes content = pattern_bytes(777, 6);
  const Bytes object = object_of(kEnciphered, content);
  write_file("slot.obj", object);

  ZUL_object_storage slot;
  std::memset(&slot, 0, sizeof slot);
  platform::copy_u16(platform::u16(slot.file_name), 256, u"slot.obj");
  ASSERT_EQ(ZUL_load_object(&slot), 0);
  ASSERT_NE(slot.data, nullptr);
  EXPECT_EQ(slot.data_len, load_le32(&object[obj::kPayloadLen]));
  EXPECT_EQ(Bytes(slot.data, slot.data + content.size()), content);

  // A slot that already holds data is left exactly as it was.
  ZUL_object_storage before;
  std::memcpy(&before, &slot, sizeof slot);
  EXPECT_EQ(ZUL_load_object(&slot), -1);
  EXPECT_EQ(std::memcmp(&before, &slot, sizeof slot), 0);
  std::free(slot.data);

  struct Case {
    const char* name;
    Bytes file;  // empty: no file at all
  };
  Bytes broken = object;
  broken[200] ^= 4;
  const Case failures[] = {
      {"missing file", {}},
      {"broken payload", broken},
      {"shorter than a header", Bytes(100, 0)},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.name);
    ::unlink("slot.obj");
    if (!c.file.empty()) write_file("slot.obj", c.file);
    slot.data = nullptr;
    slot.data_len = 12;
    EXPECT_EQ(ZUL_load_object(&slot), -1);
    EXPECT_EQ(slot.data, nullptr);
    EXPECT_EQ(slot.data_len, 0u);
  }

  // A name that fills the whole field has no terminator; it is read no further.
  for (auto& ch : slot.file_name) ch = u'x';
  slot.data = nullptr;
  EXPECT_EQ(ZUL_load_object(&slot), -1);
  EXPECT_EQ(ZUL_load_object(nullptr), -1);
}

}  // namespace
}  // namespace zul::test
