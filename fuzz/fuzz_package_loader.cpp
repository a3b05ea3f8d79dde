// Package loading through the reader interface.  The input is a schedule
// of read sizes followed by the stream:
//   byte 0    bit 0 reseal the package and object headers of the stream
//             (so that mutated counts and lengths get past the checks),
//             bit 1 also load with one byte per read, bit 2 pass a
//             progress callback, bits 3-7 all set: keep an object_count
//             above 4096 when resealing
//   byte 1    the number of schedule entries, less one (low 6 bits)
//   entries   one byte each: b < 128 is a read of b + 1 bytes, otherwise
//             one of (b - 127) * 256 bytes
//   the rest  the stream
// The stream is loaded with whole-piece reads and with the schedule; both
// loads must give the same result, records and object files (the files
// compared by their obj_<index>_ prefix and content).  The whole-piece
// load is also checked against a walk of the stream: the result, where
// loading stops, what each slot and object file holds, and that no file
// is left that no slot names.  Each load runs in a private directory that
// is emptied afterwards.
#include <zul.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "container/checksum.h"
#include "fuzz/fuzz_support.h"

namespace {

using zul::fuzz::Bytes;
using zul::fuzz::g_progress;
using zul::fuzz::record_progress;
using zul::fuzz::le32;

constexpr size_t kMaxInput = 1u << 20;
constexpr uint32_t kMaxObjects = 65536;  // the loader's bound on object_count
constexpr size_t kFileBuffer = 16384;

// The stream one load reads from.
struct Stream {
  const uint8_t* bytes = nullptr;
  size_t size = 0;
  size_t position = 0;
  const std::vector<int>* schedule = nullptr;  // none: whole pieces
  size_t step = 0;
};
Stream g_stream;

int ZUL_CALL schedule_reader(KT_conn* conn, void* dest, int max) {
  FUZZ_CHECK(conn != nullptr && dest != nullptr && max > 0);
  Stream& s = g_stream;
  if (s.position == s.size) return ZUL_E_CLOSED;
  size_t n = std::min(size_t(max), s.size - s.position);
  if (s.schedule != nullptr && !s.schedule->empty())
    n = std::min(n, size_t((*s.schedule)[s.step++ % s.schedule->size()]));
  std::memcpy(dest, s.bytes + s.position, n);
  s.position += n;
  return int(n);
}

struct Slot {
  bool untouched = false;  // every byte still zero, as the array was made
  Bytes header;
  std::string file_prefix;  // "obj_<i>_" or empty
  Bytes file;               // its content
  Bytes data;
  uint32_t data_len = 0;
  bool data_set = false;
  bool rest_zero = true;  // packed, callbacks
  bool operator==(const Slot&) const = default;
};

struct Snapshot {
  int rc = 0;
  Bytes header;
  int32_t object_count = 0, state = 0, remaining = 0;
  bool objects_set = false;
  Bytes small_object;
  std::vector<Slot> slots;
  size_t consumed = 0;
  std::map<std::string, Bytes> files;  // by obj_<i>_ prefix
  bool operator==(const Snapshot&) const = default;
};

std::string utf8_of(const zul_char16* name) {
  std::string out;
  for (size_t i = 0; name[i] != 0; ++i) {
    FUZZ_CHECK(name[i] < 0x80);
    out.push_back(char(name[i]));
  }
  return out;
}

// "obj_<digits>_" followed by six more characters: the prefix, or empty.
std::string object_file_prefix(const std::string& name) {
  if (name.rfind("obj_", 0) != 0) return {};
  size_t i = 4;
  while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
  if (i == 4 || i >= name.size() || name[i] != '_' || name.size() != i + 1 + 6) return {};
  return name.substr(0, i + 1);
}

Snapshot load(const Bytes& stream, const std::vector<int>* schedule, bool progress) {
  g_stream = Stream{stream.data(), stream.size(), 0, schedule, 0};
  auto package = std::make_unique<ZUL_package>();
  std::memset(package.get(), 0, sizeof *package);
  KT_conn conn{};
  conn.sock = -1;
  g_progress.clear();

  Snapshot s;
  s.rc = ZUL_load_package(schedule_reader, &conn, package.get(),
                          progress ? record_progress : nullptr, 0);
  FUZZ_CHECK(s.rc == 0 || s.rc == ZUL_E_LOAD);
  s.consumed = g_stream.position;
  const auto* h = reinterpret_cast<const uint8_t*>(&package->header);
  s.header.assign(h, h + sizeof package->header);
  s.object_count = package->object_count;
  s.state = package->state;
  s.remaining = package->remaining;
  s.objects_set = package->objects != nullptr;
  s.small_object.assign(package->small_object,
                        package->small_object + sizeof package->small_object);
  if (s.rc == 0) {
    FUZZ_CHECK(s.state == ZUL_STATE_DONE && s.remaining == 0);
    FUZZ_CHECK(s.objects_set && s.object_count >= 1);
    if (progress) FUZZ_CHECK(!g_progress.empty() && g_progress.back() == ZUL_PROGRESS_DONE);
  }
  FUZZ_CHECK(s.objects_set == (s.object_count > 0));

  std::map<std::string, std::string> named;  // file name -> prefix
  static const ZUL_object_storage kZeroSlot{};
  s.slots.reserve(size_t(std::max(s.object_count, 0)));
  for (int32_t i = 0; i < s.object_count; ++i) {
    const ZUL_object_storage& o = package->objects[i];
    Slot slot;
    // A header may announce 65536 objects: untouched slots are only noted.
    if (std::memcmp(&o, &kZeroSlot, sizeof o) == 0) {
      slot.untouched = true;
      s.slots.push_back(std::move(slot));
      continue;
    }
    const auto* oh = reinterpret_cast<const uint8_t*>(&o.header);
    slot.header.assign(oh, oh + sizeof o.header);
    if (o.file_name[0] != 0) {
      const std::string name = utf8_of(o.file_name);
      slot.file_prefix = object_file_prefix(name);
      FUZZ_CHECK(slot.file_prefix == "obj_" + std::to_string(i) + "_");
      FUZZ_CHECK(zul::fuzz::read_file(name, slot.file));
      FUZZ_CHECK(named.emplace(name, slot.file_prefix).second);
    }
    slot.data_set = o.data != nullptr;
    slot.data_len = o.data_len;
    // A slot owns data exactly when data_len is not 0.
    FUZZ_CHECK(slot.data_set == (o.data_len != 0));
    if (o.data != nullptr) slot.data.assign(o.data, o.data + o.data_len);
    slot.rest_zero =
        o.packed == nullptr && o.packed_len == 0 && o.on_clear == nullptr && o.on_send == nullptr;
    FUZZ_CHECK(slot.rest_zero);
    s.slots.push_back(std::move(slot));
  }
  // Every file in the directory is named by a slot, and vice versa.
  const std::vector<std::string> present = zul::fuzz::list_files();
  FUZZ_CHECK(present.size() == named.size());
  for (const std::string& name : present) {
    auto it = named.find(name);
    FUZZ_CHECK(it != named.end());
    FUZZ_CHECK(zul::fuzz::read_file(name, s.files[it->second]));
  }

  FUZZ_CHECK(ZUL_clear_package(package.get(), 1) == 0);
  FUZZ_CHECK(package->objects == nullptr && package->object_count == 0);
  zul::fuzz::empty_working_directory();
  return s;
}

bool is_memory_type(const uint8_t* type) {
  for (const char* code : {"ZULC", "ZULR", "QAPS", "JOBQ"})
    if (std::memcmp(type, code, 4) == 0) return true;
  return false;
}

// The stream walked as a package, and what loading it must leave.
void check_against_walk(const Bytes& stream, const Snapshot& s) {
  const size_t size = stream.size();
  const uint8_t* b = stream.data();
  if (size < 64) {
    FUZZ_CHECK(s.rc == ZUL_E_LOAD && s.consumed == size && s.object_count == 0);
    return;
  }
  if (zul::package_header_crc(b) != le32(b + 60)) {
    FUZZ_CHECK(s.rc == ZUL_E_LOAD && s.consumed == 64 && s.object_count == 0);
    return;
  }
  FUZZ_CHECK(std::equal(b, b + 64, s.header.begin()));
  const uint32_t count = le32(b + 12);
  if (count < 1 || count > kMaxObjects) {
    FUZZ_CHECK(s.rc == ZUL_E_LOAD && s.consumed == 64 && s.object_count == 0);
    return;
  }
  FUZZ_CHECK(s.object_count == int32_t(count) && s.slots.size() == count);

  // Slots after the one where loading stopped are untouched.
  const auto rest_untouched = [&s, count](uint32_t from) {
    for (uint32_t j = from; j < count; ++j) FUZZ_CHECK(s.slots[j].untouched);
  };
  size_t pos = 64;
  for (uint32_t i = 0; i < count; ++i) {
    const Slot& slot = s.slots[i];
    const std::string prefix = "obj_" + std::to_string(i) + "_";
    if (size - pos < 128 || zul::object_header_crc(b + pos) != le32(b + pos + 124)) {
      FUZZ_CHECK(s.rc == ZUL_E_LOAD);
      FUZZ_CHECK(s.consumed == std::min(size, pos + 128));
      FUZZ_CHECK(slot.file_prefix.empty() && !slot.data_set);
      rest_untouched(i + 1);
      return;
    }
    // The slot's copy of the header learns the package's version.
    Bytes expected(b + pos, b + pos + 128);
    if (expected[56] == 0) std::memcpy(expected.data() + 56, b + 4, 8);
    FUZZ_CHECK(slot.header == expected);
    const uint32_t payload_len = le32(b + pos + 48);
    if (payload_len > uint32_t(INT32_MAX)) {
      FUZZ_CHECK(s.rc == ZUL_E_LOAD && s.consumed == pos + 128);
      FUZZ_CHECK(slot.file_prefix.empty() && !slot.data_set);
      rest_untouched(i + 1);
      return;
    }
    const bool memory_held =
        is_memory_type(b + pos) && uint64_t(payload_len) + 128 < ZUL_SMALL_OBJECT_SIZE;
    const size_t available = size - pos - 128;
    if (available < payload_len) {
      // Cut in the payload: a file-backed object keeps its header and the
      // whole file-buffer blocks written so far.
      FUZZ_CHECK(s.rc == ZUL_E_LOAD && s.consumed == size);
      FUZZ_CHECK(!slot.data_set);
      if (memory_held) {
        FUZZ_CHECK(slot.file_prefix.empty());
      } else {
        const size_t kept = available / kFileBuffer * kFileBuffer;
        FUZZ_CHECK(slot.file_prefix == prefix);
        FUZZ_CHECK(slot.file == Bytes(b + pos, b + pos + 128 + kept));
      }
      rest_untouched(i + 1);
      return;
    }
    const Bytes object(b + pos, b + pos + 128 + payload_len);
    if (memory_held) {
      unsigned char* content = nullptr;
      uint32_t length = 0;
      const int rc =
          ZUL_unpack_obj(object.data(), uint32_t(object.size()), &content, &length, nullptr);
      if (rc == 0 && length != 0) {
        FUZZ_CHECK(slot.data_set && slot.data == Bytes(content, content + length));
        FUZZ_CHECK(slot.file_prefix.empty());
      } else if (rc == 0) {
        FUZZ_CHECK(!slot.data_set && slot.file_prefix.empty());
      } else {
        // Kept as it travelled.
        FUZZ_CHECK(!slot.data_set && slot.file_prefix == prefix && slot.file == object);
      }
      std::free(content);
    } else {
      FUZZ_CHECK(!slot.data_set && slot.file_prefix == prefix && slot.file == object);
    }
    pos += object.size();
  }
  FUZZ_CHECK(s.rc == 0 && s.consumed == pos);
}

// Gives the package and object headers of STREAM their right checksums.
// Unless KEEP_COUNT, an object_count above 4096 is first cut down: a load
// of such a header costs a slot array of tens of megabytes, and there is
// nothing more to learn from each one.
void reseal(Bytes& stream, bool keep_count) {
  if (stream.size() < 64) return;
  if (!keep_count && le32(stream.data() + 12) > 4096)
    zul::fuzz::put_le32(stream.data() + 12, le32(stream.data() + 12) % 64);
  zul::seal_package_header(stream.data());
  const uint32_t count = std::min(le32(stream.data() + 12), kMaxObjects);
  uint64_t pos = 64;
  for (uint32_t i = 0; i < count && pos + 128 <= stream.size(); ++i) {
    zul::seal_object_header(stream.data() + pos);
    pos += 128 + uint64_t(le32(stream.data() + pos + 48));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  zul::fuzz::Input in(data, size);
  const uint8_t mode = in.u8();
  const size_t entries = (in.u8() & 63) + 1;
  std::vector<int> schedule;
  for (size_t i = 0; i < entries; ++i) {
    const uint8_t b = in.u8();
    schedule.push_back(b < 128 ? b + 1 : (b - 127) * 256);
  }
  Bytes stream = in.rest();
  if (mode & 1) reseal(stream, (mode & 0xf8) == 0xf8);
  const bool progress = mode & 4;

  zul::fuzz::WorkDir::Scope scope;
  const Snapshot whole = load(stream, nullptr, progress);
  check_against_walk(stream, whole);
  // A header that announces thousands of objects costs a slot array of
  // tens of megabytes per load, while the stream behind it is short: such
  // inputs are loaded once.
  if (whole.object_count > 4096) return 0;
  FUZZ_CHECK(load(stream, &schedule, progress) == whole);
  if ((mode & 2) && stream.size() <= 8192) {
    const std::vector<int> one{1};
    FUZZ_CHECK(load(stream, &one, progress) == whole);
  }
  return 0;
}
