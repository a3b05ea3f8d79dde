// Parameter lists: growth, lookups, deletion and splitting of values.
#include <gtest/gtest.h>
#include <zul.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Pairs init with clear, so the arrays are released even when a failed ASSERT leaves the test
// early.
struct List {
  ZUL_params p{};
  List() { ZUL_init_params(&p); }
  ~List() { ZUL_clear_params(&p); }
};

// A full list grows to capacity + capacity / 2 + 1, with the half rounded down: 5 + 2 + 1 = 8,
// then 8 + 4 + 1 = 13, then 13 + 6 + 1 = 20.
TEST(ParamList, GrowsByHalfPlusOne) {
  List list;
  static const char* kKey = "k";
  const std::vector<int> expected = {5, 8, 13, 20, 31, 47, 71, 107};
  std::vector<int> seen;
  // Stops at 107 because that append fills the last expected capacity exactly; one more would grow
  // the list again and add an entry to seen.
  for (int i = 0; i < 107; ++i) {
    ASSERT_EQ(ZUL_add_param(&list.p, kKey, kKey), 0);
    if (seen.empty() || seen.back() != list.p.capacity) seen.push_back(list.p.capacity);
    ASSERT_EQ(list.p.count, i + 1);
  }
  EXPECT_EQ(seen, expected);
}

TEST(ParamList, GrowthPointsAreTheSixthAndNinthAppend) {
  List list;
  for (int i = 1; i <= 9; ++i) {
    ASSERT_EQ(ZUL_add_param(&list.p, "k", "v"), 0);
    int want = i <= 5 ? 5 : i <= 8 ? 8 : 13;
    EXPECT_EQ(list.p.capacity, want) << "after append " << i;
  }
}

TEST(ParamList, ClearedListStartsAgainAtFive) {
  List list;
  // Nine appends take the capacity to 13, so a clear that kept the old capacity would show up in
  // the checks below.
  for (int i = 0; i < 9; ++i) ZUL_add_param(&list.p, "k", "v");
  ASSERT_EQ(ZUL_clear_params(&list.p), 0);
  EXPECT_EQ(list.p.keys, nullptr);
  EXPECT_EQ(list.p.values, nullptr);
  EXPECT_EQ(list.p.count, 0);
  EXPECT_EQ(list.p.capacity, 0);
  ASSERT_EQ(ZUL_add_param(&list.p, "k", "v"), 0);
  EXPECT_EQ(list.p.capacity, 5);
}

TEST(ParamList, InitEmptiesWithoutReleasing) {
  ZUL_params p{};
  ASSERT_EQ(ZUL_add_param(&p, "k", "v"), 0);
  // Init forgets the arrays without freeing them, so the test keeps their addresses and frees them
  // itself at the end.
  char** keys = p.keys;
  char** values = p.values;
  // Stack memory: init must only null these four pointers, since freeing one of them would be
  // invalid.
  char text[] = "x";
  p.protocol = p.command = p.firmware = p.serial_number = text;
  ASSERT_EQ(ZUL_init_params(&p), 0);
  EXPECT_EQ(p.protocol, nullptr);
  EXPECT_EQ(p.command, nullptr);
  EXPECT_EQ(p.firmware, nullptr);
  EXPECT_EQ(p.serial_number, nullptr);
  EXPECT_EQ(p.keys, nullptr);
  EXPECT_EQ(p.count, 0);
  EXPECT_EQ(p.capacity, 0);
  std::free(keys);
  std::free(values);
}

TEST(ParamList, StoresThePointersGiven) {
  List list;
  const char* key = "Command";
  const char* value = "X";
  ASSERT_EQ(ZUL_add_param(&list.p, key, value), 0);
  // These compare addresses, not text. The list holds the caller's pointers and makes no copies,
  // so the strings must outlive their use through the list.
  EXPECT_EQ(list.p.keys[0], key);
  EXPECT_EQ(list.p.values[0], value);
  EXPECT_EQ(ZUL_get_param(&list.p, "Command"), value);
}

TEST(ParamList, DuplicateKeysFirstOneWins) {
  List list;
  const char* first = "one";
  const char* second = "two";
  const char* third = "three";
  ASSERT_EQ(ZUL_add_param(&list.p, "Command", first), 0);
  ASSERT_EQ(ZUL_add_param(&list.p, "Command", second), 0);
  EXPECT_EQ(list.p.count, 2);
  EXPECT_EQ(ZUL_get_param(&list.p, "Command"), first);

  // Set replaces the value of the first match only; the later duplicate keeps its own value and
  // nothing is appended.
  ASSERT_EQ(ZUL_set_param(&list.p, "Command", third), 0);
  EXPECT_EQ(list.p.count, 2);
  EXPECT_EQ(list.p.values[0], third);
  EXPECT_EQ(list.p.values[1], second);
}

TEST(ParamList, SetKeepsKeyPointerAndPosition) {
  List list;
  // The string has its own buffer, at a different address from the literal passed to set below, so
  // the pointer check can tell a kept key from a replaced one.
  std::string key_a = "A";
  ZUL_add_param(&list.p, key_a.c_str(), "1");
  ZUL_add_param(&list.p, "B", "2");
  ZUL_add_param(&list.p, "C", "3");
  ASSERT_EQ(ZUL_set_param(&list.p, "A", "new"), 0);
  EXPECT_EQ(list.p.keys[0], key_a.c_str());
  EXPECT_STREQ(list.p.values[0], "new");
  // A key that is not found is appended, here at index 3.
  ASSERT_EQ(ZUL_set_param(&list.p, "D", "4"), 0);
  ASSERT_EQ(list.p.count, 4);
  EXPECT_STREQ(list.p.keys[3], "D");
}

TEST(ParamList, KeysCompareAsWholeCaseSensitiveStrings) {
  List list;
  ZUL_add_param(&list.p, "Command", "X");
  // Near misses of the stored key: other case, a prefix, added spaces, a longer word and no text.
  for (const char* other : {"command", "Comman", "Command ", " Command", "CommandX", ""})
    EXPECT_EQ(ZUL_get_param(&list.p, other), nullptr) << "'" << other << "'";
  ZUL_add_param(&list.p, "", "empty");
  EXPECT_STREQ(ZUL_get_param(&list.p, ""), "empty");
}

TEST(ParamList, DeleteKeepsOrderOfTheOthers) {
  List list;
  ZUL_add_param(&list.p, "A", "1");
  ZUL_add_param(&list.p, "B", "2");
  ZUL_add_param(&list.p, "C", "3");
  ASSERT_EQ(ZUL_del_param(&list.p, 1), 0);
  ASSERT_EQ(list.p.count, 2);
  // Deleting closes the gap but does not shrink the arrays.
  EXPECT_EQ(list.p.capacity, 5);
  EXPECT_STREQ(list.p.keys[0], "A");
  EXPECT_STREQ(list.p.values[0], "1");
  EXPECT_STREQ(list.p.keys[1], "C");
  EXPECT_STREQ(list.p.values[1], "3");

  ASSERT_EQ(ZUL_del_param(&list.p, 1), 0);  // the last one
  ASSERT_EQ(ZUL_del_param(&list.p, 0), 0);
  EXPECT_EQ(list.p.count, 0);
  EXPECT_EQ(ZUL_get_param(&list.p, "A"), nullptr);
}

TEST(ParamList, DeleteOutsideTheEntriesChangesNothing) {
  List list;
  ZUL_add_param(&list.p, "A", "1");
  ZUL_add_param(&list.p, "B", "2");
  // With two entries, 2 is the first index past the end and 5 equals the capacity, so allocated
  // but unused slots count as outside too. The lowest int is written as a subtraction because
  // 2147483648 alone does not fit an int.
  for (int index : {-1, 2, 5, -2147483647 - 1, 2147483647}) {
    EXPECT_EQ(ZUL_del_param(&list.p, index), -1) << index;
    EXPECT_EQ(list.p.count, 2);
  }
  ZUL_params empty{};
  EXPECT_EQ(ZUL_del_param(&empty, 0), -1);
}

TEST(ParamList, MissingArguments) {
  EXPECT_EQ(ZUL_init_params(nullptr), -1);
  EXPECT_EQ(ZUL_add_param(nullptr, "k", "v"), -1);
  EXPECT_EQ(ZUL_set_param(nullptr, "k", "v"), -1);
  EXPECT_EQ(ZUL_get_param(nullptr, "k"), nullptr);
  EXPECT_EQ(ZUL_del_param(nullptr, 0), -1);
  EXPECT_EQ(ZUL_clear_params(nullptr), -1);

  // A null text would later break every reader of the list: refused.
  List list;
  EXPECT_EQ(ZUL_add_param(&list.p, nullptr, "v"), -1);
  EXPECT_EQ(ZUL_add_param(&list.p, "k", nullptr), -1);
  EXPECT_EQ(ZUL_set_param(&list.p, nullptr, "v"), -1);
  EXPECT_EQ(ZUL_set_param(&list.p, "k", nullptr), -1);
  EXPECT_EQ(list.p.count, 0);
  EXPECT_EQ(ZUL_get_param(&list.p, nullptr), nullptr);
}

// Zero initialization alone is enough here: no init call comes before the first lookup or set.
TEST(ParamList, AllZeroRecordIsAnEmptyList) {
  ZUL_params p{};
  EXPECT_EQ(ZUL_get_param(&p, "A"), nullptr);
  EXPECT_EQ(ZUL_set_param(&p, "A", "1"), 0);
  EXPECT_EQ(p.capacity, 5);
  EXPECT_STREQ(ZUL_get_param(&p, "A"), "1");
  ZUL_clear_params(&p);
}

struct BreakupCase {
  const char* item;
  std::vector<std::string> items;  // empty: result 0
};

// Each star ends an item, so adjacent or trailing stars give empty items: a** yields three. A
// leading star or an empty text yields 0 and must leave both the text and the out pointer as they
// were.
TEST(BreakupDataItem, SplitsInPlaceAtEveryStar) {
  const BreakupCase kCases[] = {
      {"a*b**c", {"a", "b", "", "c"}},
      {"a*", {"a", ""}},
      {"abc", {"abc"}},
      {"a**", {"a", "", ""}},
      {"x*y", {"x", "y"}},
      {"*a", {}},
      {"*", {}},
      {"", {}},
  };
  for (const auto& c : kCases) {
    std::string text = c.item;
    // Splitting writes into the text, so each case gets a writable copy with its own terminator.
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    // Only a recognizable non-null address, never dereferenced; it reveals whether the call wrote
    // the out pointer.
    char** sentinel = reinterpret_cast<char**>(&buffer);
    char** items = sentinel;
    int n = ZUL_breakup_data_item(buffer.data(), &items);
    ASSERT_EQ(n, int(c.items.size())) << c.item;
    if (n == 0) {
      EXPECT_EQ(items, sentinel) << "out pointer written for " << c.item;
      EXPECT_EQ(std::string(buffer.data()), text) << "item changed";
      continue;
    }
    EXPECT_EQ(items[0], buffer.data());
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(std::string(items[i]), c.items[i]) << c.item << " item " << i;
      // Items point into the buffer. Even the empty last item of a* lies inside it, at the
      // terminator, index 2 of 3 bytes.
      EXPECT_GE(items[i], buffer.data());
      EXPECT_LT(items[i], buffer.data() + buffer.size());
    }
    // One free releases the pointer array; the item texts belong to the buffer.
    std::free(items);
  }
}

TEST(BreakupDataItem, NullItem) {
  char** items = nullptr;
  EXPECT_EQ(ZUL_breakup_data_item(nullptr, &items), 0);
  EXPECT_EQ(items, nullptr);
  char text[] = "a*b";
  EXPECT_EQ(ZUL_breakup_data_item(text, nullptr), 0);
  // Without a place for the result the text must not be cut at its star.
  EXPECT_STREQ(text, "a*b");
}

}  // namespace
