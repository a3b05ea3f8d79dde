// Lookups in the object-type table.
#include "container/object_types.h"

#include <zul.h>

#include <cstring>
#include <initializer_list>

#include "platform/platform.h"

namespace zul {

namespace {

// Answers questions about 4-byte type codes: the group predicates pass literal lists through here
// to is_type, which compares the bytes, while is_listed_type and ZUL_get_object_desc scan
// kObjectTypes.
bool is_one_of(const uint8_t* type4, std::initializer_list<const char*> codes) {
  for (const char* code : codes)
    if (is_type(type4, code)) return true;
  return false;
}

}  // namespace

// Both pointers need 4 readable bytes, since memcmp does not stop at a terminator.
bool is_type(const uint8_t* type4, const char* code) {
  return type4 != nullptr && code != nullptr && std::memcmp(type4, code, 4) == 0;
}

bool is_listed_type(const uint8_t* type4) {
  // Starts past rows 0 and 1, the two command codes, so those must stay first in the table.
  for (size_t i = 2; i < kObjectTypes.size(); ++i)
    if (is_type(type4, kObjectTypes[i].code)) return true;
  return false;
}

bool is_command_type(const uint8_t* type4) {
  return is_one_of(type4, {kRequestCommandType, kResponseCommandType});
}

bool is_memory_held_type(const uint8_t* type4) {
  return is_one_of(type4, {"ZULC", "ZULR", "QAPS", "JOBQ"});
}

bool is_resumable_type(const uint8_t* type4) {
  return is_one_of(type4, {"DFSC", "MOTB", "MOTC", "PICA"});
}

std::string object_version_text(std::time_t when) {
  return std::string(10, '0') + platform::format_utc(when, "%y%m%d%H%M");
}

}  // namespace zul

extern "C" {

// Compared as strncmp with a length of 4: a code shorter than 4 characters
// matches no row.
ZUL_API const char* ZUL_get_object_desc(const char* type) {
  // Characters after the fourth are ignored, so "ZULCx" finds the ZULC row; null gets the fallback
  // text.
  if (type != nullptr)
    for (const auto& row : zul::kObjectTypes)
      if (std::strncmp(type, row.code, 4) == 0) return row.description;
  return zul::kUnknownDescription;
}

}  // extern "C"
