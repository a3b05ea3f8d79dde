// Headers read from and written to file bytes field by field
// (little-endian), never by laying a record over the bytes.
#pragma once

#include <zul.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "container/fields.h"

namespace zul::tool {

using zul::load_le32;
using zul::store_le32;

ZUL_package_header decode_package_header(const uint8_t* bytes);
ZUL_obj_header decode_object_header(const uint8_t* bytes);
void encode_object_header(const ZUL_obj_header& header, uint8_t* bytes);
std::vector<uint8_t> encode_object_header(const ZUL_obj_header& header);

// A fixed-width text field up to its first NUL (no terminator needed).
std::string field_text(const char* field, size_t width);
// Copies TEXT into a fixed-width field as strncpy does.
void set_field_text(char* field, size_t width, const std::string& text);
std::string hex_bytes(const uint8_t* bytes, size_t n);
bool all_zero(const uint8_t* bytes, size_t n);
// "enciphered+compressed", "stored", ... for the flags word.
std::string flags_text(uint32_t flags);

// Stores the checksum that belongs in HEADER.
void seal_object_header(ZUL_obj_header& header);

struct ObjectVersions {
  std::string identity;  // up to the first NUL of the 17 characters
  int major = 0;
  int minor = 0;
};
ObjectVersions object_versions(const ZUL_obj_header& header);
// "part_obj_<identity><major:05><minor:05>", the name the library gives the
// partial-object file of HEADER's object; nothing when the library makes
// none for it (an identity that cannot stand in a file name).
std::optional<std::string> partial_file_name(const ZUL_obj_header& header);

// The head of an object file: its header and how much of it is there.
struct ObjectFileHead {
  std::string path;
  ZUL_obj_header header{};
  uint64_t file_size = 0;
  bool checksum_ok = false;
  uint64_t expected_size() const { return 128ull + header.payload_len; }
  bool whole() const { return file_size == expected_size(); }
  uint64_t payload_present() const { return file_size > 128 ? file_size - 128 : 0; }
};
// Reads the first 128 bytes of PATH; throws Failure naming PATH when it
// cannot be read or is shorter than a header.
ObjectFileHead read_object_file_head(const std::string& path);
// The same, but gives nothing for a file that is no sound object file.
std::optional<ObjectFileHead> probe_object_file(const std::string& path);

// The exact content length of an object the library unpacked into SLOT's
// data (received in memory); throws Failure when the library has none.
uint32_t content_length(const ZUL_object_storage& slot);

// Where the package in PATH starts when PATH holds one: 0, or the length
// of the HTTP head in front of it ("HTTP/..." or "POST ..." up to the
// blank line), as a saved response or request has it.  Nothing for other
// files.
std::optional<uint64_t> package_start(const std::string& path);

// Unpacks the object file IN into OUT (see PendingFile for what OUT may
// be), so that OUT gets only checked content.  Checks first that IN is a
// whole object file with a sound header; throws Failure naming SHOWN_IN
// (default: IN) or OUT.  Gives the content size.
uint64_t unpack_object_file(const std::string& in, const std::string& out, ZUL_progress_callback progress,
                            bool no_clobber = false, const std::string& shown_in = {});

}  // namespace zul::tool
