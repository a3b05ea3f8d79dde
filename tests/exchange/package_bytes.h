// Byte-level builders for objects and packages, an in-memory reader and a
// reader of what arrives on a socket, for the exchange tests.
#pragma once

#include <zul.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zul::test {

using Bytes = std::vector<uint8_t>;

// An object of TYPE whose payload is PAYLOAD as it stands, with FLAGS and
// the given content checksum; the header is sealed.
Bytes raw_object(const std::string& type, const Bytes& payload, uint32_t flags,
                 uint32_t payload_crc);
// A stored object (flags 0) holding CONTENT.
Bytes stored_object(const std::string& type, const Bytes& content);
// A compressed object (flags 1): CONTENT as a zlib stream, not enciphered.
Bytes compressed_object(const std::string& type, const Bytes& content);
// An enciphered object made by ZUL_pack_obj.
Bytes packed_object(const std::string& type, const Bytes& content);
// The command object of TYPE ("ZULC" / "ZULR") for the command text TEXT.
Bytes command_object(const std::string& type, const std::string& text);

// A package: header ("02050000", package_len the sum of the objects,
// object_count their number unless COUNT is given), then the objects.
Bytes package(const std::vector<Bytes>& objects, int64_t count = -1);

// Reseals the header checksum of the object at OFFSET / of the package.
void reseal_object(Bytes& bytes, size_t offset);
void reseal_package(Bytes& bytes);

void put_le32(Bytes& bytes, size_t offset, uint32_t value);
uint32_t get_le32(const Bytes& bytes, size_t offset);

Bytes to_bytes(const std::string& text);
Bytes concat(const std::vector<Bytes>& parts);

// A KT_conn that an in-memory reader serves.  CHUNK is the most bytes one
// read delivers (0: as many as asked).
struct MemoryStream {
  KT_conn conn{};  // first member: the reader finds the stream from it
  const Bytes* bytes = nullptr;
  size_t position = 0;
  size_t chunk = 0;
  size_t reads = 0;
  size_t largest_ask = 0;
  MemoryStream(const Bytes& data, size_t chunk_size);
};
int ZUL_CALL memory_reader(KT_conn* conn, void* dest, int max);

// Reads one HTTP message from SOCK: the head up to the blank line and
// Content-Length bytes after it.  False on a time-out or a closed socket.
struct HttpMessage {
  std::string head;
  Bytes body;
};
bool read_http_message(int sock, HttpMessage& message, int timeout_ms = 10000);
// Reads whatever arrives on SOCK until the peer closes (bounded in time).
Bytes read_until_closed(int sock, int timeout_ms = 10000);

// The contents of the file named in SLOT, read by its UTF-16 name.
Bytes slot_file(const ZUL_object_storage& slot);
std::string utf8_name(const zul_char16* name);

}  // namespace zul::test
