// The object-type table and the groups of codes that the receiving side and
// the partial-object files single out.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <string>

namespace zul {

struct ObjectType {
  char code[5];
  const char* description;
};

// Twenty rows; lookups go first row first.
inline constexpr std::array<ObjectType, 20> kObjectTypes{{
    {"ZULC", "ZUL Command"},
    {"ZULR", "ZUL Response"},
    {"DFSA", "Pattern Pack A"},
    {"DFSB", "Pattern Pack B"},
    {"RLYX", "Relay Programs"},
    {"MOTA", "Scanner Programs"},
    {"NETA", "Mirror List"},
    {"NETB", "Service Point List"},
    {"CTRA", "Entitlement Record"},
    {"QAPS", "Entitlement Details"},
    {"JOBQ", "Server Job"},
    {"SRVI", "Server Notes"},
    {"DFSC", "Pattern Pack C"},
    {"MOTB", "Scanner Programs B"},
    {"MOTC", "Filter Programs and Rules"},
    {"CMPT", "Policy Table"},
    {"PICA", "Client Build"},
    {"PICB", "Setup Agent"},
    {"UPLD", "Upload Notes"},
    {"MSGS", "Notice Texts"},
}};

inline constexpr char kRequestCommandType[] = "ZULC";
inline constexpr char kResponseCommandType[] = "ZULR";
// The description of a code that matches no row.
inline constexpr char kUnknownDescription[] = "Description";

// Each predicate compares exactly the 4 bytes at TYPE4 (a header's type
// field need not be terminated); a null pointer matches nothing.

// One of rows 3 to 20: a code that may travel besides the command objects.
bool is_listed_type(const uint8_t* type4);
// "ZULC" or "ZULR".
bool is_command_type(const uint8_t* type4);
// "ZULC", "ZULR", "QAPS" or "JOBQ": unpacked in memory when small.
bool is_memory_held_type(const uint8_t* type4);
// "DFSC", "MOTB", "MOTC" or "PICA": gathered into partial-object files.
bool is_resumable_type(const uint8_t* type4);
// TYPE4 equals the 4 characters of CODE.
bool is_type(const uint8_t* type4, const char* code);

inline bool is_listed_type(const char* type4) {
  return is_listed_type(reinterpret_cast<const uint8_t*>(type4));
}
inline bool is_command_type(const char* type4) {
  return is_command_type(reinterpret_cast<const uint8_t*>(type4));
}
inline bool is_memory_held_type(const char* type4) {
  return is_memory_held_type(reinterpret_cast<const uint8_t*>(type4));
}
inline bool is_resumable_type(const char* type4) {
  return is_resumable_type(reinterpret_cast<const uint8_t*>(type4));
}
inline bool is_type(const char* type4, const char* code) {
  return is_type(reinterpret_cast<const uint8_t*>(type4), code);
}

// The 20-character version text of an object packed at WHEN: ten '0'
// characters, then "%y%m%d%H%M" in UTC.  May throw std::bad_alloc.
std::string object_version_text(std::time_t when);

}  // namespace zul
