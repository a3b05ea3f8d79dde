/*
 * Builds and alters object files in memory for the tests, moving headers between byte vectors and
 * the library's struct by raw copy. A changed header has to go back through put_header, which
 * renews the checksum that the change made stale.
 */
#include "tool_files.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace zul::test {

// The raw copies below rely on this: padding in the struct would shift the fields.
static_assert(sizeof(ZUL_obj_header) == ZUL_OBJ_HEADER_SIZE);

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

nlohmann::json parse_json(const std::string& text) {
  // With exceptions off, bad text yields a discarded value, so the error thrown can quote the
  // text.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) throw std::runtime_error("not JSON: " + text);
  return j;
}

// The record has the wire layout on this (little-endian) platform, and the
// library's checksum function takes the record.
ZUL_obj_header header_of(const std::vector<uint8_t>& object) {
  ZUL_obj_header h;
  // OBJECT must hold at least a whole header; its size is not checked.
  std::memcpy(&h, object.data(), sizeof h);
  return h;
}

void put_header(std::vector<uint8_t>& object, ZUL_obj_header header) {
  header.header_crc = ZUL_calculate_obj_head_chksum(&header);
  std::memcpy(object.data(), &header, sizeof header);
}

std::vector<uint8_t> make_object(const std::string& type, const std::vector<uint8_t>& content,
                                 const std::string& version) {
  unsigned char* packed = nullptr;
  uint32_t len = 0;
  if (ZUL_pack_obj(content.data(), int32_t(content.size()), type.c_str(), ZUL_get_object_desc(type.c_str()),
                   version.c_str(), &packed, &len) != 0)
    throw std::runtime_error("packing failed");
  std::vector<uint8_t> object(packed, packed + len);
  std::free(packed);
  ZUL_obj_header h = header_of(object);
  // Exactly eight characters, without a terminating zero.
  std::memcpy(h.package_version, "02050000", 8);
  put_header(object, h);
  return object;
}

int line_count(const std::string& text) {
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

}  // namespace zul::test
