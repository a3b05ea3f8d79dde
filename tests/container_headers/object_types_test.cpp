// The object-type table, its lookups and the version text of packed objects.
#include <gtest/gtest.h>
#include <zul.h>

#include <ctime>
#include <string>

#include "container/object_types.h"

namespace {

// These tests hold the expected object-type table next to the library's own and compare the two
// through the lookups. Row serves both for the full table and for odd codes that should or should
// not match. Further tests cover the type groups, which decide by the same four-character code,
// and the 20-character version text made from a time.
struct Row {
  const char* code;
  const char* description;
};

constexpr Row kTable[] = {
    {"ZULC", "ZUL Command"},        {"ZULR", "ZUL Response"},
    {"DFSA", "Pattern Pack A"},     {"DFSB", "Pattern Pack B"},
    {"RLYX", "Relay Programs"},     {"MOTA", "Scanner Programs"},
    {"NETA", "Mirror List"},        {"NETB", "Service Point List"},
    {"CTRA", "Entitlement Record"}, {"QAPS", "Entitlement Details"},
    {"JOBQ", "Server Job"},         {"SRVI", "Server Notes"},
    {"DFSC", "Pattern Pack C"},     {"MOTB", "Scanner Programs B"},
    {"MOTC", "Filter Programs and Rules"}, {"CMPT", "Policy Table"},
    {"PICA", "Client Build"},       {"PICB", "Setup Agent"},
    {"UPLD", "Upload Notes"},       {"MSGS", "Notice Texts"},
};

TEST(ObjectDescription, EveryRow) {
  for (const auto& row : kTable) EXPECT_STREQ(ZUL_get_object_desc(row.code), row.description);
}

// Matching is exact on four characters: "ZULRX" is found as ZULR, while lower case, a leading
// blank or a NUL within the four characters gives the fallback "Description".
TEST(ObjectDescription, FirstFourCharactersCount) {
  const Row kCases[] = {
      {"ZULRX", "ZUL Response"}, {"QAPS\x01\x02", "Entitlement Details"},
      {"ZUL", "Description"},    {"XXXX", "Description"},
      {"", "Description"},       {"zulc", "Description"},
      {"ZUL\0C", "Description"}, {" ZULC", "Description"},
  };
  for (const auto& c : kCases) EXPECT_STREQ(ZUL_get_object_desc(c.code), c.description) << c.code;
  EXPECT_STREQ(ZUL_get_object_desc(nullptr), "Description");
}

TEST(ObjectDescription, ReadsNoMoreThanFourBytes) {
  const char code[4] = {'D', 'F', 'S', 'C'};  // a header field: no terminator
  EXPECT_STREQ(ZUL_get_object_desc(code), "Pattern Pack C");
}

// EXPECT_EQ on two char pointers compares addresses, not text. Repeated lookups must return the
// same pointer, and all unknown codes here share one fallback string.
TEST(ObjectDescription, IsALibraryConstant) {
  EXPECT_EQ(ZUL_get_object_desc("JOBQ"), ZUL_get_object_desc("JOBQ"));
  EXPECT_EQ(ZUL_get_object_desc("nope"), ZUL_get_object_desc("????"));
}

// The groups overlap: the two command types are held in memory but not listed, and QAPS and JOBQ
// are both listed and held in memory. None of the resumable types here is held in memory.
TEST(ObjectTypeGroups, Membership) {
  struct Case {
    const char* code;
    bool listed, command, memory_held, resumable;
  };
  const Case kCases[] = {
      {"ZULC", false, true, true, false},  {"ZULR", false, true, true, false},
      {"QAPS", true, false, true, false},  {"JOBQ", true, false, true, false},
      {"DFSC", true, false, false, true},  {"MOTB", true, false, false, true},
      {"MOTC", true, false, false, true},  {"PICA", true, false, false, true},
      {"DFSA", true, false, false, false}, {"MSGS", true, false, false, false},
      {"PICB", true, false, false, false}, {"XXXX", false, false, false, false},
      {"ZUL\0", false, false, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(zul::is_listed_type(c.code), c.listed);
    EXPECT_EQ(zul::is_command_type(c.code), c.command);
    EXPECT_EQ(zul::is_memory_held_type(c.code), c.memory_held);
    EXPECT_EQ(zul::is_resumable_type(c.code), c.resumable);
  }
  int listed = 0;
  for (const auto& row : kTable) listed += zul::is_listed_type(row.code);
  // The table has 20 rows, and ZULC and ZULR are command types outside the list, which leaves 18.
  EXPECT_EQ(listed, 18);
  EXPECT_FALSE(zul::is_listed_type(static_cast<const char*>(nullptr)));
}

TEST(ObjectVersionText, TenZerosThenUtcMinute) {
  std::tm t{};
  t.tm_year = 2024 - 1900;
  // Months count from 0 in std::tm, so 1 is February and the text has "02".
  t.tm_mon = 1;
  t.tm_mday = 3;
  t.tm_hour = 9;
  t.tm_min = 5;
  // The seconds are dropped, not rounded: 09:05:59 still gives 0905.
  t.tm_sec = 59;
#if defined(_WIN32)
  std::time_t when = _mkgmtime(&t);
#else
  // timegm reads the fields as UTC. mktime would apply the local time zone and make the expected
  // text depend on the machine.
  std::time_t when = timegm(&t);
#endif
  EXPECT_EQ(zul::object_version_text(when), "00000000002402030905");
  EXPECT_EQ(zul::object_version_text(when).size(), 20u);
}

}  // namespace
