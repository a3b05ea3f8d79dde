// Command text: exact bytes written, every quirk of the reader, and reads
// that must stay inside the given length.
#include <gtest/gtest.h>
#include <zul.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "support/guarded_text.h"
#include "support/records.h"

using zul::test::Entries;
using zul::test::entries_of;

namespace {

using zul::test::GuardedText;

// Writes the list as text and returns exactly the bytes that the length reports, so a NUL or a
// wrong length would show in the comparison. The text comes from malloc and belongs to the caller,
// hence the free.
std::string combine(const ZUL_params& p) {
  char* text = nullptr;
  int32_t length = -1;
  EXPECT_EQ(ZUL_combine_params(&p, &text, &length), 0);
  std::string out(text, size_t(length));
  std::free(text);
  return out;
}

TEST(CombineParams, EmptyListIsTheTerminatorAlone) {
  ZUL_params p{};
  EXPECT_EQ(combine(p), std::string("\r\n\r\n"));
}

TEST(CombineParams, ExactBytes) {
  ZUL_params p{};
  ZUL_add_param(&p, "Protocol", "2.0");
  ZUL_add_param(&p, "Command", "X");
  std::string text = combine(p);
  // 12 bytes for "Protocol=2.0", 1 for the separator, 9 for "Command=X" and 4 for the two line
  // ends make 26.
  EXPECT_EQ(text.size(), 26u);
  EXPECT_EQ(text, std::string("Protocol=2.0|Command=X\r\n\r\n"));

  ZUL_add_param(&p, "", "");
  // Nothing is escaped: '|' in a key, '=' in a value and a byte above 127 are written as they are,
  // and the empty entry before them is a lone '='.
  ZUL_add_param(&p, "K|ey", "v=al\xff");
  EXPECT_EQ(combine(p), std::string("Protocol=2.0|Command=X|=|K|ey=v=al\xff\r\n\r\n"));
  ZUL_clear_params(&p);
}

TEST(CombineParams, MissingArgumentsWriteNothing) {
  // The pointer starts as its own address, a recognisable value that is not null, so that any
  // write to it would be noticed.
  char* text = reinterpret_cast<char*>(&text);
  int32_t length = 77;
  EXPECT_EQ(ZUL_combine_params(nullptr, &text, &length), -1);
  EXPECT_EQ(text, reinterpret_cast<char*>(&text));
  EXPECT_EQ(length, 77);
  ZUL_params p{};
  EXPECT_EQ(ZUL_combine_params(&p, nullptr, &length), -1);
  EXPECT_EQ(ZUL_combine_params(&p, &text, nullptr), -1);
}

TEST(CombineParams, TextLongerThanA32BitLengthFailsCleanly) {
  // The same 16 MiB value many times: over 2^31 bytes of text without any
  // big allocation of our own.
  std::string value(16u << 20, 'v');
  // The sum is 2147484035, which is 388 more than INT32_MAX; added up in 32 bits it would wrap.
  // Unlike a missing argument, this failure resets both outputs, to null and 0.
  ZUL_params p{};
  for (int i = 0; i < 128; ++i) ASSERT_EQ(ZUL_add_param(&p, "k", value.c_str()), 0);
  char* text = reinterpret_cast<char*>(&text);
  int32_t length = 77;
  // 128 * (1 + 1 + 2^24) + 127 + 4 bytes > INT32_MAX
  EXPECT_EQ(ZUL_combine_params(&p, &text, &length), -1);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(length, 0);
  ZUL_clear_params(&p);
}

struct ParseCase {
  const char* name;
  // A std::string carries its own size, so a NUL can stand inside the text and still be counted.
  std::string text;  // the whole buffer handed over; its size is the length
  Entries entries;
};

// Each text sits right against an inaccessible page: any read or write
// past the length faults.
TEST(ParseParams, CasesAgainstAGuardPage) {
  using namespace std::string_literals;
  // A key runs up to the next '=' whatever lies between, which is why "junk|B" is one key; a value
  // runs up to '|', CR LF or NUL. The texts with a NUL need the s suffix, because a plain literal
  // would be cut at the NUL when converted.
  const ParseCase kCases[] = {
      {"value holds =", "A=1=2|B=3\r\n", {{"A", "1=2"}, {"B", "3"}}},
      {"piece without = joins next key", "A=1|junk|B=2\r\n", {{"A", "1"}, {"junk|B", "2"}}},
      {"trailing key without =", "A=1|B\r\n", {{"A", "1"}}},
      {"no = at all", "nothing here\r\n", {}},
      {"no = and no terminator", "nothing here", {}},
      {"empty key and value", "=|k=\r\n", {{"", ""}, {"k", ""}}},
      {"ends at first CR LF", "A=1\r\nB=2\r\n\r\n", {{"A", "1"}}},
      {"starts with CR LF", "\r\nA=1\r\n", {}},
      {"ends at NUL", "A=1\0B=2|C=3"s, {{"A", "1"}}},
      {"lone CR is text", "A=1\rx|B=2\r\n", {{"A", "1\rx"}, {"B", "2"}}},
      {"NUL inside the length ends the value", "A=1|B=2\0"s, {{"A", "1"}, {"B", "2"}}},
      {"combined text", "Protocol=2.0|Command=X\r\n\r\n", {{"Protocol", "2.0"}, {"Command", "X"}}},
      // No terminator inside the length: the last value cannot be ended in
      // place and is not taken.
      {"last value runs to the length", "A=1|B=2", {{"A", "1"}}},
      {"CR without LF at the length", "A=1|B=2\r", {{"A", "1"}}},
      {"only entry unterminated", "A=1", {}},
      {"= is the last byte", "A=1|B=", {{"A", "1"}}},
      {"'|' is the last byte", "A=1|", {{"A", "1"}}},
      {"single byte", "=", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    GuardedText text(c.text);
    ZUL_params p{};
    // Text without a usable entry is not an error: the result is 0 and the list is empty.
    ASSERT_EQ(ZUL_parse_params(&p, text.data(), int32_t(text.size())), 0);
    EXPECT_EQ(entries_of(p), c.entries);
    ZUL_clear_params(&p);
  }
}

TEST(ParseParams, UntakenLastEntryIsLeftAsItWas) {
  GuardedText text("A=1|B=2");
  ZUL_params p{};
  ASSERT_EQ(ZUL_parse_params(&p, text.data(), 7), 0);
  ASSERT_EQ(p.count, 1);
  // The '=' and '|' of the first entry have become NULs, while the '=' of the second is still
  // there: an entry is cut only once its end is found. The literal is split after "\0" because
  // "\01" would be read as one octal escape.
  EXPECT_EQ(text.bytes(), std::string_view("A\0" "1\0" "B=2", 7));
  ZUL_clear_params(&p);
}

TEST(ParseParams, NothingAtOrBeyondTheLengthIsTouched) {
  // The length stops short of the terminator and of the second entry: the
  // value "1" has no end inside the length, so nothing is taken and the
  // bytes after the length are never looked at.
  for (int32_t length = 0; length <= 7; ++length) {
    SCOPED_TRACE(length);
    std::string original = "A=1|B=2\r\n";
    std::string buffer = original;
    ZUL_params p{};
    ASSERT_EQ(ZUL_parse_params(&p, buffer.data(), length), 0);
    EXPECT_EQ(buffer.substr(size_t(length)), original.substr(size_t(length)));
    // With length 4 the '|' at index 3 is inside and can end "1". Up to length 7 the value "2"
    // still has no end inside, so the count stays at 1.
    int expected = length >= 4 ? 1 : 0;
    EXPECT_EQ(p.count, expected);
    ZUL_clear_params(&p);
  }
  std::string buffer = "A=1|B=2\r\n";
  ZUL_params p{};
  // All nine bytes include the CR LF, which ends the second value.
  ASSERT_EQ(ZUL_parse_params(&p, buffer.data(), 9), 0);
  EXPECT_EQ(entries_of(p), (Entries{{"A", "1"}, {"B", "2"}}));
  ZUL_clear_params(&p);
}

TEST(ParseParams, LengthZeroOrNegativeFindsNothing) {
  // The smallest int32_t is written as a subtraction because 2147483648 does not fit an int, and
  // the list would then mix two types.
  for (int32_t length : {0, -1, -2147483647 - 1}) {
    char text[] = "A=1|B=2\r\n";
    ZUL_params p{};
    ASSERT_EQ(ZUL_parse_params(&p, text, length), 0);
    EXPECT_EQ(p.count, 0);
    EXPECT_STREQ(text, "A=1|B=2\r\n");
  }
}

// Repeated names stay in the list as separate entries. The named field is overwritten by each
// later match, while a lookup stops at the first, so "Command" gives "b" one way and "a" the
// other. The later "command=lower" does not replace "b", so the field's name is matched with its
// case.
TEST(ParseParams, NamedFieldsTakeTheLastEntryLookupsTheFirst) {
  std::string text =
      "Protocol=2.0|Command=a|Firmware=f|SerialNumber=s|Command=b|Response=r|"
      "command=lower|Protocol=3.0\r\n\r\n";
  ZUL_params p{};
  ASSERT_EQ(ZUL_parse_params(&p, text.data(), int32_t(text.size())), 0);
  EXPECT_EQ(p.count, 8);
  EXPECT_STREQ(p.command, "b");
  EXPECT_STREQ(ZUL_get_param(&p, "Command"), "a");
  EXPECT_STREQ(p.protocol, "3.0");
  EXPECT_STREQ(p.firmware, "f");
  EXPECT_STREQ(p.serial_number, "s");
  ZUL_clear_params(&p);

  // None of these names fills a named field, so all four must be null, with nothing left over from
  // the first text.
  std::string other = "Response=r|command=x\r\n";
  ASSERT_EQ(ZUL_parse_params(&p, other.data(), int32_t(other.size())), 0);
  EXPECT_EQ(p.count, 2);
  EXPECT_EQ(p.protocol, nullptr);
  EXPECT_EQ(p.command, nullptr);
  EXPECT_EQ(p.firmware, nullptr);
  EXPECT_EQ(p.serial_number, nullptr);
  ZUL_clear_params(&p);
}

TEST(ParseParams, EntriesPointIntoTheText) {
  std::string text = "Key=Value\r\n";
  ZUL_params p{};
  ASSERT_EQ(ZUL_parse_params(&p, text.data(), int32_t(text.size())), 0);
  ASSERT_EQ(p.count, 1);
  EXPECT_EQ(p.keys[0], text.data());
  // Offset 4 is just past "Key=". The list borrows the caller's buffer, which therefore has to
  // outlive it.
  EXPECT_EQ(p.values[0], text.data() + 4);
  ZUL_clear_params(&p);
}

TEST(ParseParams, EmptiesTheListFirst) {
  ZUL_params p{};
  char stale[] = "stale";
  p.command = stale;
  // The arrays are null here, so walking three entries would go through null pointers.
  p.count = 3;  // not a real list: parse must not look at it
  std::string text = "A=1\r\n";
  ASSERT_EQ(ZUL_parse_params(&p, text.data(), int32_t(text.size())), 0);
  EXPECT_EQ(p.command, nullptr);
  EXPECT_EQ(entries_of(p), (Entries{{"A", "1"}}));
  ZUL_clear_params(&p);
}

TEST(ParseParams, MissingArguments) {
  ZUL_params p{};
  char text[] = "A=1\r\n";
  EXPECT_EQ(ZUL_parse_params(nullptr, text, 5), -1);
  EXPECT_STREQ(text, "A=1\r\n");
  p.count = 9;
  EXPECT_EQ(ZUL_parse_params(&p, nullptr, 5), -1);
  EXPECT_EQ(p.count, 9);  // nothing written before the check
}

TEST(ParseParams, ManyEntriesGrowTheList) {
  std::string text;
  // The inner parentheses make a std::string first; without them two character pointers would be
  // added, which does not compile.
  for (int i = 0; i < 1000; ++i) text += (i ? "|" : "") + ("k" + std::to_string(i)) + "=v";
  text += "\r\n\r\n";
  ZUL_params p{};
  ASSERT_EQ(ZUL_parse_params(&p, text.data(), int32_t(text.size())), 0);
  EXPECT_EQ(p.count, 1000);
  // Only a lower bound is checked, so the test does not depend on the growth steps.
  EXPECT_GE(p.capacity, 1000);
  EXPECT_STREQ(p.keys[999], "k999");
  ZUL_clear_params(&p);
}

TEST(CombineThenParse, RoundTrip) {
  // '=' in a value and '|' in a key both survive, since the first '=' splits an entry. No value
  // here holds '|', because the reader would end the value there and give the rest to the next
  // key.
  const Entries kEntries = {{"Protocol", "2.0"},   {"Command", "GetUpdate"},
                            {"Firmware", "F-1.0"}, {"SerialNumber", "S123"},
                            {"Expr", "a=b=c"},     {"Pipe|Key", "v"},
                            {"", "empty key"},     {"EmptyValue", ""},
                            {"Command", "second"}};
  ZUL_params p{};
  for (const auto& [k, v] : kEntries) ZUL_add_param(&p, k.c_str(), v.c_str());
  char* text = nullptr;
  int32_t length = 0;
  ASSERT_EQ(ZUL_combine_params(&p, &text, &length), 0);
  // The combined text is a block of its own, so the list can be cleared before the text is read.
  ZUL_clear_params(&p);

  // Exactly LENGTH bytes against a guard page, as a received payload.
  GuardedText guarded(std::string_view(text, size_t(length)));
  std::free(text);
  ZUL_params back{};
  ASSERT_EQ(ZUL_parse_params(&back, guarded.data(), length), 0);
  // Order and duplicates are kept: both "Command" entries come back, and the named field takes the
  // second.
  EXPECT_EQ(entries_of(back), kEntries);
  EXPECT_STREQ(back.protocol, "2.0");
  EXPECT_STREQ(back.command, "second");
  EXPECT_STREQ(back.firmware, "F-1.0");
  EXPECT_STREQ(back.serial_number, "S123");
  ZUL_clear_params(&back);
}

}  // namespace
