/*
 * Builds the byte strings the fault tests feed to the library and compares what comes out. Single
 * objects come from pack() or, for a partly received piece, from a header filled in by hand;
 * package_of() joins objects behind a package header and response_stream() puts an HTTP head
 * before that. timeless() goes the other way, walking a stream from header to header to blank what
 * changes between runs. Code that edits an object header must seal it afterwards, because the
 * header carries its own checksum.
 */
#include "fixtures.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "container/checksum.h"
#include "container/fields.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace zul::test {

Bytes text_bytes(size_t n, uint32_t seed) {
  static const char* const kWords[] = {"pattern ", "update ", "engine ", "signature ",
                                       "table\n",  "0x1f ",   "object ", "service "};
  Bytes out;
  out.reserve(n);
  // Everything follows from the seed, with unsigned arithmetic that wraps by definition, so the
  // same seed gives the same text in every run.
  uint32_t x = seed * 2654435761u + 7;
  while (out.size() < n) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // The last word is cut to end at exactly n bytes. A shorter text is therefore a prefix of a
    // longer one with the same seed.
    for (const char* w = kWords[x % 8]; *w != '\0' && out.size() < n; ++w)
      out.push_back(uint8_t(*w));
  }
  return out;
}

Bytes to_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// No bounds check: the caller must make sure that four bytes exist from offset on. The same holds
// for set_le32().
uint32_t le32_at(const Bytes& bytes, size_t offset) { return load_le32(bytes.data() + offset); }
void set_le32(Bytes& bytes, size_t offset, uint32_t value) {
  store_le32(bytes.data() + offset, value);
}

namespace {

Bytes deflate_bytes(const Bytes& content) {
  // compressBound() gives the worst case, and compress2() then overwrites size with the length
  // really written, which is why the buffer is cut down afterwards.
  uLongf size = compressBound(uLong(content.size()));
  Bytes out(size);
  if (compress2(out.data(), &size, content.data(), uLong(content.size()), 6) != Z_OK)
    throw std::runtime_error("compress2 failed");
  out.resize(size);
  return out;
}

Bytes pack(const std::string& type, const Bytes& plain) {
  unsigned char* object = nullptr;
  uint32_t length = 0;
  if (ZUL_pack_obj(plain.data(), int32_t(plain.size()), type.c_str(),
                   ZUL_get_object_desc(type.c_str()), "00000000002402030905", &object,
                   &length) != 0)
    throw std::runtime_error("ZUL_pack_obj failed");
  // The library hands over a buffer that the caller must free, so it is copied into a vector and
  // released here.
  Bytes out(object, object + length);
  std::free(object);
  return out;
}

}  // namespace

Bytes enciphered_object(const std::string& type, const Bytes& content, bool compress) {
  if (!compress) return pack(type, content);
  Bytes object = pack(type, deflate_bytes(content));
  // pack() saw only the deflated bytes, so its header describes those. The flags and the content
  // checksum are replaced first and the header sealed last; sealing earlier would leave a stale
  // header checksum.
  set_le32(object, obj::kFlags, ZUL_OBJ_ENCIPHERED | ZUL_OBJ_COMPRESSED);
  set_le32(object, obj::kPayloadCrc, crc32_of(content));
  seal_object_header(object.data());
  return object;
}

Bytes command_object(const std::string& type,
                     const std::vector<std::pair<std::string, std::string>>& entries) {
  // The entries {a, 1} and {b, 2} give "a=1|b=2" and then two line ends. An empty list gives the
  // line ends alone.
  std::string text;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) text += '|';
    text += entries[i].first + "=" + entries[i].second;
  }
  text += "\r\n\r\n";
  return pack(type, to_bytes(text));
}

Bytes piece_file_bytes(const std::string& type, const std::string& package_version,
                       const Bytes& whole, uint32_t offset, size_t present) {
  Bytes file(obj::kSize, 0);
  store_text_field(file.data() + obj::kType, obj::kTypeWidth, type.c_str());
  store_text_field(file.data() + obj::kDescription, obj::kDescriptionWidth,
                   ZUL_get_object_desc(type.c_str()));
  store_text_field(file.data() + obj::kVersion, obj::kVersionWidth, "00000000002402030905");
  store_text_field(file.data() + obj::kPackageVersion, obj::kPackageVersionWidth,
                   package_version.c_str());
  // The length announces all that remains, not what is present. With 1000 bytes in whole, offset
  // 400 and present 100, the header says 600 and 100 bytes follow, like a download broken off. The
  // sum of offset and present must not exceed the size of whole.
  set_le32(file, obj::kPayloadLen, uint32_t(whole.size() - offset));
  set_le32(file, obj::kHeaderLen, obj::kSize);
  set_le32(file, obj::kPieceOffset, offset);
  set_le32(file, obj::kPayloadCrc, crc32_of(whole));
  seal_object_header(file.data());
  file.insert(file.end(), whole.begin() + offset, whole.begin() + offset + present);
  return file;
}

Bytes package_of(const std::vector<Bytes>& objects) {
  size_t length = 0;
  for (const Bytes& o : objects) length += o.size();
  ZUL_package_header header;
  // The length covers the objects alone: two of 200 and 300 bytes pass 500 and a count of 2.
  ZUL_create_package_hdr(&header, ZUL_PROTOCOL_VERSION, uint32_t(length), uint32_t(objects.size()));
  Bytes out(reinterpret_cast<const uint8_t*>(&header),
            reinterpret_cast<const uint8_t*>(&header) + pkg::kSize);
  for (const Bytes& o : objects) out.insert(out.end(), o.begin(), o.end());
  return out;
}

Bytes response_stream(const std::vector<Bytes>& objects) {
  Bytes package = package_of(objects);
  Bytes out =
      to_bytes("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(package.size()) + "\r\n\r\n");
  out.insert(out.end(), package.begin(), package.end());
  return out;
}

size_t head_length(const Bytes& stream) {
  // Starts at 3 because the test looks back three bytes. A stream of just the blank line's four
  // bytes gives 4.
  for (size_t i = 3; i < stream.size(); ++i)
    if (stream[i - 3] == '\r' && stream[i - 2] == '\n' && stream[i - 1] == '\r' &&
        stream[i] == '\n')
      return i + 1;
  return 0;
}

namespace {

// Stops at the end of the buffer, so masking a header that was cut off is harmless.
void zero(Bytes& b, size_t from, size_t n) {
  for (size_t i = from; i < from + n && i < b.size(); ++i) b[i] = 0;
}

void mask_object_header(Bytes& b, size_t at) {
  zero(b, at + obj::kVersion, obj::kVersionWidth);
  zero(b, at + obj::kHeaderCrc, 4);
}

}  // namespace

Bytes timeless(const Bytes& stream) {
  Bytes b = stream;
  size_t at = head_length(b);
  if (at == 0) return b;
  zero(b, at + pkg::kCreated, 12);
  zero(b, at + pkg::kHeaderCrc, 4);
  at += pkg::kSize;
  // A stream cut inside a header is masked as far as it goes, so that a
  // cut stream's view is a prefix of the whole one's.
  while (at < b.size()) {
    mask_object_header(b, at);
    // Without the whole length field the next header cannot be found. What is left of this one is
    // already masked.
    if (at + obj::kPayloadLen + 4 > b.size()) break;
    // A 128-byte header with a payload of 40 puts the next header 168 bytes on. If the payload was
    // cut short, this lands past the end and the loop stops.
    at += obj::kSize + size_t(le32_at(b, at + obj::kPayloadLen));
  }
  return b;
}

Bytes timeless_object(const Bytes& object) {
  Bytes b = object;
  mask_object_header(b, 0);
  return b;
}

bool is_prefix(const Bytes& prefix, const Bytes& whole) {
  // The size test must come first, since std::equal() would otherwise read past the end of a
  // shorter whole.
  return prefix.size() <= whole.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

std::map<std::string, Bytes> directory_files() {
  std::map<std::string, Bytes> files;
  std::error_code ec;
  // The error_code forms end the walk on an error instead of throwing, so a directory that cannot
  // be opened gives an empty map.
  for (auto it = std::filesystem::directory_iterator(".", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    if (it->is_regular_file(ec)) files[it->path().filename().string()] = read_file(it->path().string());
  return files;
}

void remove_files(const std::string& prefix) {
  std::error_code ec;
  // The error is dropped, so a file that cannot be removed stays behind without notice.
  for (const std::string& name : list_files(prefix)) std::filesystem::remove(name, ec);
}

std::string utf8(const char16_t* text) { return platform::to_utf8(text); }

}  // namespace zul::test
