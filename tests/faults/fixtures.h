// Inputs and observations shared by the fault tests: objects, packages and
// response streams made with the library's own packing, time-independent
// views of package streams and directory snapshots.
#pragma once

#include <zul.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zul::test {

using Bytes = std::vector<uint8_t>;

// Text-like bytes that deflate to a fraction of their size.
Bytes text_bytes(size_t n, uint32_t seed);
Bytes to_bytes(const std::string& text);

uint32_t le32_at(const Bytes& bytes, size_t offset);
void set_le32(Bytes& bytes, size_t offset, uint32_t value);

// An enciphered object of TYPE packed by ZUL_pack_obj.  With COMPRESS the
// content is deflated first and the header says so (flags 0x10001, the
// content checksum over the inflated bytes).
Bytes enciphered_object(const std::string& type, const Bytes& content, bool compress = false);
// The command object of TYPE ("ZULC" / "ZULR") for the command text of
// ENTRIES.
Bytes command_object(const std::string& type,
                     const std::vector<std::pair<std::string, std::string>>& entries);
// An object header of TYPE for a piece of a resumable object: payload_len
// is the piece's part, piece_offset where it starts; the payload checksum
// is CRC (that of the whole content), the identity comes from
// PACKAGE_VERSION.  Followed by PRESENT payload bytes of WHOLE from OFFSET.
Bytes piece_file_bytes(const std::string& type, const std::string& package_version,
                       const Bytes& whole, uint32_t offset, size_t present);

// A package (header "02050000", counts from the objects) of OBJECTS.
Bytes package_of(const std::vector<Bytes>& objects);
// "HTTP/1.1 200 OK" with Content-Length, then the package of OBJECTS.
Bytes response_stream(const std::vector<Bytes>& objects);
// Where the head of a stream ends (after its blank line); 0 without one.
size_t head_length(const Bytes& stream);

// STREAM (an HTTP head, then a package) with the fields that depend on the
// time of sending zeroed: the package header's creation time and checksum,
// each object header's version text and checksum.  Two sends of the same
// record at different minutes give the same view.
Bytes timeless(const Bytes& stream);
// The same for one object on its own (a 128-byte header first).
Bytes timeless_object(const Bytes& object);

bool is_prefix(const Bytes& prefix, const Bytes& whole);

// Regular files in the working directory, by name.
std::map<std::string, Bytes> directory_files();
// Removes the files of the working directory whose names start with PREFIX.
void remove_files(const std::string& prefix);

std::string utf8(const char16_t* text);

}  // namespace zul::test
