// Object unpacking.  The first byte chooses the mode:
//   even: the rest is an object as it stands (mostly the rejection paths);
//   odd:  the rest describes an object that the harness builds: header
//         fields, flags and content, with the payload compressed and
//         enciphered as the flags say and the header sealed, so that
//         mutations reach the cipher, the inflater and the content check.
// Every object is unpacked in memory and, as an object file, from file to
// file; the two must agree (see check_agreement).  In both modes the
// content (the rest of the input) must come back through a pack and an
// unpack.
//
// Layout of the built object's description, after the mode byte:
//   control   bit 0 compressed, 1 enciphered, 2 flip a payload byte,
//             3 header_len from the input, 4 payload_len from the input,
//             5 payload_crc from the input, 6 the content is taken as the
//             zlib stream itself, 7 junk bytes after the payload
//   extra     bits 0-3 zlib level, 4-5 flag bits that unpacking ignores,
//             6-7 both set: the content grown past 1 to 3 chunk boundaries
//   u32 header_len, u32 payload_len, u32 payload_crc, u16 position/count
//   44 bytes  type, description and version fields
//   the rest  the content
#include <zlib.h>
#include <zul.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "container/checksum.h"
#include "container/payload_cipher.h"
#include "fuzz/fuzz_support.h"
#include "platform/platform.h"

namespace {

using zul::fuzz::Bytes;
using zul::fuzz::g_progress;
using zul::fuzz::record_progress;
using zul::fuzz::le32;
using zul::fuzz::put_le32;

constexpr size_t kMaxInput = 64 * 1024;
// Memory unpacking allocates payload_len bytes up front; objects that ask
// for more than this are unpacked only from file to file, so that a sealed
// 4 GiB payload_len does not trip the fuzzer's allocation limit.
constexpr uint64_t kMaxMemoryPayload = 1u << 20;
// Output files larger than this are measured but not read back.
constexpr size_t kMaxReadBack = 32u << 20;
constexpr size_t kChunk = 65536;
// A payload_len taken from the input is kept below this, which is room
// enough to go past every chunk boundary that an input reaches.
constexpr uint32_t kMaxGivenPayloadLen = 256u << 10;

struct MemoryResult {
  int rc = 0;
  Bytes block;  // the content block, payload_len bytes
  bool ran = false;
};

struct FileResult {
  int rc = 0;
  Bytes output;
  size_t output_size = 0;
  bool read_back = false;
};

// Memory unpacking from an exact-size heap copy, so that any read past the
// object's end is caught.
MemoryResult unpack_memory(const Bytes& object) {
  MemoryResult r;
  r.ran = true;
  auto* copy = static_cast<uint8_t*>(std::malloc(object.empty() ? 1 : object.size()));
  FUZZ_CHECK(copy != nullptr);
  if (!object.empty()) std::memcpy(copy, object.data(), object.size());
  unsigned char* content = reinterpret_cast<unsigned char*>(1);
  uint32_t length = 12345;
  g_progress.clear();
  r.rc = ZUL_unpack_obj(copy, uint32_t(object.size()), &content, &length, record_progress);
  FUZZ_CHECK(object.empty() || std::memcmp(copy, object.data(), object.size()) == 0);  // unchanged
  std::free(copy);
  if (r.rc != 0) {
    FUZZ_CHECK(r.rc == -1);
    FUZZ_CHECK(content == nullptr && length == 0);
    FUZZ_CHECK(g_progress.empty());
    return r;
  }
  FUZZ_CHECK(object.size() >= 128);
  FUZZ_CHECK(length == le32(object.data() + 48));
  FUZZ_CHECK(content != nullptr);
  FUZZ_CHECK(g_progress == std::vector<int>{500});
  r.block.assign(content, content + length);
  std::free(content);
  return r;
}

// A nameless file in the run's own directory holding BYTES, positioned at
// its start.
int scratch_file(const Bytes& bytes) {
  int fd = zul::platform::create_temporary(zul::fuzz::WorkDir::get().path());
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(bytes.empty() || zul::platform::write_full(fd, bytes.data(), bytes.size()));
  FUZZ_CHECK(zul::platform::seek(fd, 0, SEEK_SET) == 0);
  return fd;
}

FileResult unpack_file(const Bytes& file) {
  FileResult r;
  zul::platform::Fd in(scratch_file(file));
  zul::platform::Fd out(scratch_file({}));
  g_progress.clear();
  r.rc = ZUL_unpack_obj_ff(in.get(), out.get(), 0, record_progress);
  FUZZ_CHECK(r.rc == 0 || r.rc == -1);
  // Both descriptors stay open.
  FUZZ_CHECK(zul::platform::kind_of(in.get()) == zul::platform::FileKind::kRegular &&
             zul::platform::kind_of(out.get()) == zul::platform::FileKind::kRegular);
  // Progress rises from 0 towards 500; 500 comes once, at the end, and only
  // on success.
  for (size_t i = 0; i < g_progress.size(); ++i) {
    FUZZ_CHECK(g_progress[i] >= 0 && g_progress[i] <= 500);
    if (i > 0) FUZZ_CHECK(g_progress[i] >= g_progress[i - 1]);
    if (g_progress[i] == 500) FUZZ_CHECK(r.rc == 0 && i + 1 == g_progress.size());
  }
  if (r.rc == 0) FUZZ_CHECK(!g_progress.empty() && g_progress.back() == 500);
  const int64_t size = zul::platform::size_of(out.get());
  FUZZ_CHECK(size >= 0);
  r.output_size = size_t(size);
  if (r.output_size <= kMaxReadBack) {
    r.output.resize(r.output_size);
    FUZZ_CHECK(zul::platform::read_at(out.get(), r.output.data(), r.output_size, 0) ==
               ssize_t(r.output_size));
    r.read_back = true;
  }
  return r;
}

// Through memcmp, which the fuzzer does not trace byte by byte: blocks
// run up to kMaxMemoryPayload bytes.
bool all_zero(const uint8_t* p, size_t n) {
  static const uint8_t kZero[4096] = {};
  for (size_t done = 0; done < n;) {
    const size_t k = std::min(n - done, sizeof kZero);
    if (std::memcmp(p + done, kZero, k) != 0) return false;
    done += k;
  }
  return true;
}

bool header_sound(const Bytes& object) {
  return object.size() >= 128 && zul::object_header_crc(object.data()) == le32(object.data() + 124);
}

// True when memory unpacking hands the inflater an empty last piece of
// input: a compressed payload with no bytes at all, or an enciphered one
// whose last chunk is nothing but padding.  zlib answers such a call with
// Z_BUF_ERROR unless the stream has already ended; memory unpacking treats
// every negative zlib result as a failure, while file unpacking takes
// Z_BUF_ERROR as "no progress possible" and goes on to the content check.
bool empty_last_inflate_input(const Bytes& object) {
  const uint32_t flags = le32(object.data() + 44);
  if ((flags & ZUL_OBJ_COMPRESSED) == 0) return false;
  const size_t header_len = le32(object.data() + 52);
  const size_t payload_size = object.size() - header_len;
  if ((flags & ZUL_OBJ_ENCIPHERED) == 0) return payload_size == 0;
  if (payload_size == 0) return false;  // no chunk is fed at all
  const size_t last = payload_size - (payload_size - 1) / kChunk * kChunk;
  if (last > 8) return false;
  Bytes payload(object.begin() + std::ptrdiff_t(header_len), object.end());
  zul::PayloadCipher().decipher(payload.data(), payload.size());
  const uint8_t v = payload.back();
  return v == last && std::all_of(payload.end() - std::ptrdiff_t(last), payload.end(),
                                  [v](uint8_t b) { return b == v; });
}

// What a built object is expected to give: its content, when nothing was
// done to it that could spoil it.
struct Expectation {
  bool known = false;
  Bytes content;
};

// Unpacks OBJECT in memory and from file to file and checks that the two
// agree.  File unpacking takes the payload from offset 128 and memory
// unpacking from header_len, so the object file is the header followed by
// the bytes from header_len on (the very same bytes when header_len is
// 128); the bytes as they stand are also unpacked from file, for the
// rejection paths.
void check_agreement(const Bytes& object, const Expectation& expect) {
  const bool sound = header_sound(object);
  const uint64_t payload_len = object.size() >= 128 ? le32(object.data() + 48) : 0;
  const uint64_t header_len = object.size() >= 128 ? le32(object.data() + 52) : 0;
  const bool comparable = sound && header_len <= object.size();

  MemoryResult memory;
  if (!sound || payload_len <= kMaxMemoryPayload) memory = unpack_memory(object);

  FileResult same_bytes = unpack_file(object);
  if (!sound) {
    FUZZ_CHECK(memory.rc == -1 && same_bytes.rc == -1);
    FUZZ_CHECK(same_bytes.output_size == 0);
    return;
  }
  if (!comparable) {
    FUZZ_CHECK(!memory.ran || memory.rc == -1);
    return;
  }
  FileResult file = same_bytes;
  if (header_len != 128) {
    Bytes rebuilt(object.begin(), object.begin() + 128);
    rebuilt.insert(rebuilt.end(), object.begin() + std::ptrdiff_t(header_len), object.end());
    file = unpack_file(rebuilt);
  }

  if (memory.ran && memory.rc == 0) {
    // Success in memory means the whole content fitted the block: file
    // unpacking wrote the very same bytes, and the block is zero after them.
    FUZZ_CHECK(file.read_back);
    FUZZ_CHECK(file.rc == 0 && file.output_size <= payload_len);
    FUZZ_CHECK(std::equal(file.output.begin(), file.output.end(), memory.block.begin()));
    FUZZ_CHECK(
        all_zero(memory.block.data() + file.output_size, memory.block.size() - file.output_size));
  }
  if (memory.ran && memory.rc != 0 && file.rc == 0) {
    // Memory unpacking has room for payload_len content bytes only; a
    // longer content fails there and succeeds from file to file.  The one
    // other difference is the empty last inflater input.
    FUZZ_CHECK(file.output_size > payload_len || empty_last_inflate_input(object));
  }

  if (expect.known) {
    FUZZ_CHECK(file.rc == 0);
    FUZZ_CHECK(file.read_back && file.output == expect.content);
    if (memory.ran) FUZZ_CHECK((memory.rc == 0) == (expect.content.size() <= payload_len));
  }
}

std::string text_of(const uint8_t* field, size_t width) {
  size_t n = 0;
  while (n < width && field[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(field), n);
}

Bytes text_field(const std::string& text, size_t width) {
  Bytes field(width, 0);
  std::memcpy(field.data(), text.data(), std::min(width, text.size()));
  return field;
}

// CONTENT through ZUL_pack_obj and back, in memory and from file to file.
void check_round_trip(const Bytes& content, const uint8_t* texts) {
  const std::string type = text_of(texts, 4);
  const std::string description = text_of(texts + 4, 20);
  const std::string version = text_of(texts + 24, 20);
  unsigned char* packed = nullptr;
  uint32_t packed_len = 0;
  const int rc =
      ZUL_pack_obj(content.empty() ? nullptr : content.data(), int32_t(content.size()),
                   type.c_str(), description.c_str(), version.c_str(), &packed, &packed_len);
  FUZZ_CHECK(rc == 0);
  const size_t n = content.size();
  const size_t padding = 8 - n % 8;
  FUZZ_CHECK(packed_len == 128 + n + padding);
  const Bytes object(packed, packed + packed_len);
  std::free(packed);

  // The header: the given texts, the fixed fields, zero elsewhere.
  FUZZ_CHECK(header_sound(object));
  FUZZ_CHECK(std::equal(object.begin(), object.begin() + 4, text_field(type, 4).begin()));
  FUZZ_CHECK(
      std::equal(object.begin() + 4, object.begin() + 24, text_field(description, 20).begin()));
  FUZZ_CHECK(std::equal(object.begin() + 24, object.begin() + 44, text_field(version, 20).begin()));
  FUZZ_CHECK(le32(object.data() + 44) == ZUL_OBJ_ENCIPHERED);
  FUZZ_CHECK(le32(object.data() + 48) == n + padding);
  FUZZ_CHECK(le32(object.data() + 52) == 128);
  FUZZ_CHECK(
      std::all_of(object.begin() + 56, object.begin() + 120, [](uint8_t b) { return b == 0; }));
  FUZZ_CHECK(le32(object.data() + 120) == zul::crc32_of(content));

  // The payload deciphers to the content and its padding.
  Bytes payload(object.begin() + 128, object.end());
  zul::PayloadCipher().decipher(payload.data(), payload.size());
  FUZZ_CHECK(std::equal(content.begin(), content.end(), payload.begin()));
  FUZZ_CHECK(std::all_of(payload.begin() + std::ptrdiff_t(n), payload.end(),
                         [padding](uint8_t b) { return b == padding; }));

  // Packing is deterministic.
  unsigned char* again = nullptr;
  uint32_t again_len = 0;
  FUZZ_CHECK(ZUL_pack_obj(content.data(), int32_t(n), type.c_str(), description.c_str(),
                          version.c_str(), &again, &again_len) == 0);
  FUZZ_CHECK(again_len == packed_len && std::memcmp(again, object.data(), again_len) == 0);
  std::free(again);

  Expectation expect{true, content};
  check_agreement(object, expect);
}

Bytes zlib_compress(const Bytes& plain, int level) {
  uLongf size = compressBound(uLong(plain.size()));
  Bytes out(size);
  FUZZ_CHECK(compress2(out.data(), &size, plain.data(), uLong(plain.size()), level) == Z_OK);
  out.resize(size);
  return out;
}

// Inflates STREAM as far as it goes (at most kMaxReadBack bytes).
Bytes zlib_inflate(const Bytes& stream) {
  Bytes out;
  z_stream z{};
  FUZZ_CHECK(inflateInit(&z) == Z_OK);
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = uInt(stream.size());
  uint8_t window[16384];
  for (;;) {
    z.next_out = window;
    z.avail_out = sizeof window;
    int r = inflate(&z, Z_SYNC_FLUSH);
    out.insert(out.end(), window, window + (sizeof window - z.avail_out));
    if (r != Z_OK || out.size() > kMaxReadBack) break;
  }
  inflateEnd(&z);
  return out;
}

void build_and_check(zul::fuzz::Input& in) {
  const uint8_t control = in.u8();
  const uint8_t extra = in.u8();
  const uint32_t header_len_in = in.u32();
  const uint32_t payload_len_in = in.u32();
  const uint32_t crc_in = in.u32();
  const uint16_t position = in.u16();
  const Bytes texts = in.take(44);
  Bytes content = in.rest();
  // Sometimes grown to around one, two or three chunks, so that short
  // inputs reach the chunk boundaries too.
  const bool grown = (extra & 0xc0) == 0xc0 && !content.empty();
  if (grown) {
    const size_t target = (1 + position % 3) * kChunk - 512 + (position / 3) % 1024;
    for (size_t i = 0; content.size() < target; ++i) content.push_back(content[i]);
    content.resize(target);
  }

  const bool compressed = control & 0x01;
  const bool enciphered = control & 0x02;
  const bool flip = control & 0x04;
  const bool own_header_len = control & 0x08;
  const bool own_payload_len = control & 0x10;
  const bool own_crc = control & 0x20;
  const bool stream_given = control & 0x40;
  const bool junk = control & 0x80;

  // The content and the payload bytes before enciphering.
  Bytes plain = content;
  Bytes payload = content;
  if (compressed) {
    if (stream_given) {
      plain = zlib_inflate(content);
    } else {
      payload = zlib_compress(content, std::min(extra & 0x0f, 9));
    }
  }
  if (enciphered) {
    const size_t padding = 8 - payload.size() % 8;
    payload.insert(payload.end(), padding, uint8_t(padding));
    zul::PayloadCipher().encipher(payload.data(), payload.data(), payload.size());
  }
  if (junk) {
    // Bytes after the payload, made from the content.
    const size_t count = position % 64 + 1;
    for (size_t i = 0; i < count; ++i)
      payload.push_back(uint8_t(content.empty() ? i : content[i % content.size()] ^ i));
  }
  if (flip && !payload.empty()) payload[position % payload.size()] ^= uint8_t(1u << (extra % 8));

  Bytes object(128, 0);
  std::memcpy(object.data(), texts.data(), texts.size());
  uint32_t flags = (compressed ? ZUL_OBJ_COMPRESSED : 0) | (enciphered ? ZUL_OBJ_ENCIPHERED : 0);
  flags |= uint32_t((extra >> 4) & 3) << 24;  // bits that unpacking ignores
  put_le32(object.data() + 44, flags);
  put_le32(object.data() + 48,
           own_payload_len ? payload_len_in % kMaxGivenPayloadLen : uint32_t(payload.size()));
  put_le32(object.data() + 52, own_header_len ? header_len_in : 128);
  put_le32(object.data() + 120, own_crc ? crc_in : zul::crc32_of(plain));
  zul::seal_object_header(object.data());
  object.insert(object.end(), payload.begin(), payload.end());

  Expectation expect;
  if (!flip && !own_header_len && !own_payload_len && !own_crc && !stream_given && !junk) {
    expect.known = true;
    expect.content = content;
  }
  check_agreement(object, expect);
  // A grown content has just been through the same code as an object
  // that was not spoilt.
  if (!grown) check_round_trip(content, texts.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxInput) return 0;
  zul::fuzz::Input in(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    const Bytes object(data + 1, data + size);
    check_agreement(object, Expectation{});
    static const uint8_t kTexts[44] = {'D', 'F', 'S', 'A'};
    check_round_trip(object, kTexts);
  } else {
    build_and_check(in);
  }
  return 0;
}
