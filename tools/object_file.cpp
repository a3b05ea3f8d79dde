/*
 * Converts object headers between bytes and records, and puts object files through a fixed series
 * of checks. read_head does the shared work and gives its reason as text; read_object_file_head
 * turns that into a Failure, probe_object_file into an empty result. unpack_object_file adds
 * checks on checksum, completeness and length before the library reads the payload. No state is
 * kept between calls.
 */
#include "object_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "capture.h"
#include "common.h"
#include "platform/platform.h"

namespace zul::tool {

// The library decodes and encodes the headers; these give its records and
// bytes by value.  BYTES always holds a whole header here.
ZUL_package_header decode_package_header(const uint8_t* bytes) {
  ZUL_package_header h{};
  ZUL_decode_package_hdr(bytes, ZUL_PACKAGE_HEADER_SIZE, &h);
  return h;
}

ZUL_obj_header decode_object_header(const uint8_t* bytes) {
  ZUL_obj_header h{};
  ZUL_decode_obj_header(bytes, ZUL_OBJ_HEADER_SIZE, &h);
  return h;
}

void encode_object_header(const ZUL_obj_header& h, uint8_t* bytes) {
  ZUL_encode_obj_header(&h, bytes, ZUL_OBJ_HEADER_SIZE);
}

std::vector<uint8_t> encode_object_header(const ZUL_obj_header& header) {
  std::vector<uint8_t> bytes(ZUL_OBJ_HEADER_SIZE);
  encode_object_header(header, bytes.data());
  return bytes;
}

std::string field_text(const char* field, size_t width) {
  size_t n = 0;
  while (n < width && field[n] != '\0') ++n;
  return std::string(field, n);
}

void set_field_text(char* field, size_t width, const std::string& text) {
  // Zeroing first pads a short text with NULs; a text of WIDTH bytes or more fills the field and
  // leaves no terminator.
  std::memset(field, 0, width);
  std::memcpy(field, text.data(), std::min(width, text.size()));
}

std::string hex_bytes(const uint8_t* bytes, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

bool all_zero(const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

std::string flags_text(uint32_t flags) {
  bool enciphered = (flags & ZUL_OBJ_ENCIPHERED) != 0;
  bool compressed = (flags & ZUL_OBJ_COMPRESSED) != 0;
  std::string text = enciphered && compressed ? "enciphered+compressed"
                     : enciphered             ? "enciphered"
                     : compressed             ? "compressed"
                                              : "stored";
  // Unknown bits are announced without their value: the compressed flag plus an unknown one gives
  // "compressed+other bits".
  if ((flags & ~(ZUL_OBJ_ENCIPHERED | ZUL_OBJ_COMPRESSED)) != 0) text += "+other bits";
  return text;
}

void seal_object_header(ZUL_obj_header& header) {
  // Has to be the last change to a header, since a covered field altered afterwards no longer
  // matches the stored checksum.
  header.header_crc = ZUL_calculate_obj_head_chksum(&header);
}

ObjectVersions object_versions(const ZUL_obj_header& header) {
  // 17 characters and one place for a terminator.
  char identity[18] = {};
  ObjectVersions v;
  ZUL_break_obj_header(&header, identity, 18, &v.major, &v.minor);
  v.identity = field_text(identity, 17);
  return v;
}

std::optional<std::string> partial_file_name(const ZUL_obj_header& header) {
  zul_char16 name[261];
  if (ZUL_partial_obj_file_name(&header, name, int(std::size(name))) != 0) return std::nullopt;
  return platform::to_utf8(platform::u16(name));
}

namespace {
// WHY is set only when nothing is returned. A header whose checksum fails is still returned, with
// checksum_ok false, so that each caller decides what that means.
std::optional<ObjectFileHead> read_head(const std::string& path, std::string* why) {
  platform::Fd fd(open_for_reading(path));
  if (!fd.valid()) {
    *why = errno_text(errno);
    return std::nullopt;
  }
  platform::FileKind kind = platform::kind_of(fd.get());
  if (kind != platform::FileKind::kRegular) {
    *why = not_regular_text(kind);
    return std::nullopt;
  }
  // Taken from the open descriptor, so that size and header belong to the same file even if PATH
  // is replaced meanwhile.
  const int64_t file_size = platform::size_of(fd.get());
  uint8_t bytes[ZUL_OBJ_HEADER_SIZE];
  ssize_t read = platform::read_full(fd.get(), bytes, sizeof bytes);
  size_t got = read < 0 ? 0 : size_t(read);
  fd.reset();
  if (got < sizeof bytes) {
    *why = "too short for an object header (" + std::to_string(got) + " of 128 bytes)";
    return std::nullopt;
  }
  ObjectFileHead head;
  head.path = path;
  head.header = decode_object_header(bytes);
  // An unknown size becomes 0, which can never equal expected_size() (at least 128), so such a
  // file is not taken for whole.
  head.file_size = file_size < 0 ? 0 : uint64_t(file_size);
  head.checksum_ok = ZUL_verify_object_hdr(&head.header) == 0;
  return head;
}
}  // namespace

ObjectFileHead read_object_file_head(const std::string& path) {
  std::string why;
  auto head = read_head(path, &why);
  if (!head) throw Failure(path + ": " + why);
  return *head;
}

std::optional<ObjectFileHead> probe_object_file(const std::string& path) {
  std::string why;
  auto head = read_head(path, &why);
  if (!head || !head->checksum_ok || !head->whole()) return std::nullopt;
  return head;
}

uint32_t content_length(const ZUL_object_storage& slot) {
  uint32_t n = 0;
  if (ZUL_get_content_length(&slot, &n) != 0)
    throw Failure("the library gives no content length for an object received in memory");
  return n;
}

std::optional<uint64_t> package_start(const std::string& path) {
  platform::Fd fd(open_for_reading(path));
  if (!fd.valid()) return std::nullopt;
  std::vector<uint8_t> lead(65536);
  ssize_t got = platform::read_full(fd.get(), lead.data(), lead.size());
  if (got < 0) return std::nullopt;
  // A shorter file fills only part of the buffer; trimming it keeps the comparison below within
  // the bytes read.
  lead.resize(size_t(got));
  size_t head = http_head_length(lead);
  // SIZE_MAX has to be tested first: SIZE_MAX + 4 wraps to 3 and would pass the length test.
  if (head == SIZE_MAX || lead.size() < head + 4 || std::memcmp(lead.data() + head, "RZMQ", 4) != 0)
    return std::nullopt;
  return head;
}

uint64_t unpack_object_file(const std::string& in, const std::string& out, ZUL_progress_callback progress,
                            bool no_clobber, const std::string& shown_in) {
  const std::string& name = shown_in.empty() ? in : shown_in;
  std::string why;
  std::optional<ObjectFileHead> found = read_head(in, &why);
  if (!found) throw Failure(name + ": " + why);
  const ObjectFileHead& head = *found;
  const ZUL_obj_header& h = head.header;
  if (!head.checksum_ok) throw Failure(name + ": object header checksum does not hold");
  // A nonzero total_len marks a partial-object file, where payload_len counts the bytes so far:
  // 600 of 1000 is refused, 1000 of 1000 goes on.
  if (h.total_len != 0 && h.payload_len != h.total_len)
    throw Failure(name + ": incomplete partial-object file (" + std::to_string(h.payload_len) + " of " +
                  std::to_string(h.total_len) + " payload bytes present)");
  // With payload_len 1000 the file must have 128 + 1000 = 1128 bytes. At 1100 it is truncated,
  // with 972 of 1000 payload bytes; at 1130 the next check finds 2 stray bytes.
  if (head.file_size < head.expected_size())
    throw Failure(name + ": object file is truncated (" + std::to_string(head.payload_present()) + " of " +
                  std::to_string(h.payload_len) + " payload bytes)");
  if (head.file_size > head.expected_size())
    throw Failure(name + ": " + std::to_string(head.file_size - head.expected_size()) +
                  " stray bytes after the payload");
  platform::Fd input(open_for_reading(in));
  if (!input.valid()) throw Failure(name + ": " + errno_text(errno));
  // Created only after the input has passed its checks, so a refused input never gets as far as
  // the output.
  PendingFile output(out, no_clobber);
  // An output written straight (a pipe, a terminal) gets only checked
  // content: the object is unpacked into a temporary file first.
  std::optional<TemporaryFile> spool;
  if (!output.seekable()) spool.emplace();
  int rc = ZUL_unpack_obj_ff(input.get(), spool ? spool->fd() : output.fd(), 0, progress);
  if (rc != 0)
    throw Failure(name + ": cannot unpack: the payload is damaged or its content does not match "
                  "the header's CRC-32");
  uint64_t size = 0;
  if (spool) {
    size = spool->copy_to(output.fd(), out);
  } else {
    int64_t written = platform::size_of(output.fd());
    if (written > 0) size = uint64_t(written);
  }
  // Each failure above leaves by a throw, so this is reached only once the library has accepted
  // the content and any spooled copy is written.
  output.commit();
  return size;
}

}  // namespace zul::tool
