// Object files made by hand for the partial-object tests: a header filled
// field by field and sealed, then whatever payload bytes a case needs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace zul::test {

// One object (or piece of it).  The default version text reads as major 1,
// minor 2, version text "ABCDEFGHIJ" and identity characters "12345".
struct ObjectSpec {
  std::string type = "DFSC";
  std::string package_version = "02050000";
  std::string version = "01002ABCDEFGHIJ45123";
  uint32_t flags = 0;
  uint32_t payload_crc = 0x5eed1234;
  uint32_t piece_offset = 0;
  uint32_t payload_len = 0;
  uint32_t header_len = 128;
};

constexpr const char* kIdentity = "02050000DFSC12345";
constexpr const char* kPartialName = "part_obj_02050000DFSC123450000100002";

std::vector<uint8_t> header_of(const ObjectSpec& spec);
// Writes the header of SPEC followed by BYTES to NAME.
void write_object(const std::string& name, const ObjectSpec& spec, std::span<const uint8_t> bytes);

uint32_t header_field(const std::vector<uint8_t>& file, size_t offset);
bool header_sound(const std::vector<uint8_t>& file);

// An I/O table that counts traffic and fails chosen calls.
struct FaultyIo {
  FaultyIo();
  ~FaultyIo();
  FaultyIo(const FaultyIo&) = delete;
  FaultyIo& operator=(const FaultyIo&) = delete;

  // Settings, read by the table's functions.
  bool fail_open_existing_rw = false;  // O_RDWR without O_CREAT fails
  bool fail_read_rw = false;           // reads on descriptors opened O_RDWR fail
  int fail_write_at = 0;               // 1-based write call that fails
  int fail_seek_at = 0;                // 1-based seek call that fails
  int fail_read_at = 0;                // 1-based read call that fails

  // Counters.
  int reads = 0;
  int writes = 0;
  int seeks = 0;
  uint64_t bytes_written = 0;
  uint64_t bytes_read = 0;
  size_t largest_read = 0;
};

}  // namespace zul::test
