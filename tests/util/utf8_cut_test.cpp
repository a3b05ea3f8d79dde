// Cutting UTF-8 at a byte limit: never inside a character, never more
// than the limit, the whole text when it fits.
#include <gtest/gtest.h>

#include <string_view>

#include "util/utf8_cut.h"

namespace {

struct Case {
  std::string_view text;
  size_t limit;
  size_t expected;
};

// "\xC3\xA9" is U+00E9 (2 bytes), "\xE2\x82\xAC" U+20AC (3), "\xF0\x9F\x98\x80" U+1F600 (4).
constexpr Case kCases[] = {
    {"", 0, 0},
    {"", 5, 0},
    {"abc", 3, 3},
    {"abc", 2, 2},
    {"abc", 0, 0},
    {"a\xC3\xA9", 3, 3},
    {"a\xC3\xA9", 2, 1},
    {"a\xC3\xA9z", 3, 3},
    {"\xE2\x82\xAC\xE2\x82\xAC", 5, 3},
    {"\xE2\x82\xAC\xE2\x82\xAC", 4, 3},
    {"\xE2\x82\xAC\xE2\x82\xAC", 3, 3},
    {"\xE2\x82\xAC", 2, 0},
    {"x\xF0\x9F\x98\x80y", 4, 1},
    {"x\xF0\x9F\x98\x80y", 5, 5},
    // Stray continuation bytes at the start: nothing before them to keep.
    {"\x80\x80\x80", 2, 0},
};

TEST(Utf8Cut, NeverSplitsACharacterNorPassesTheLimit) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "limit " << c.limit << " of " << c.text.size() << " bytes");
    EXPECT_EQ(zul::util::utf8_cut(c.text, c.limit), c.expected);
  }
}

}  // namespace
