// Running out of memory while lists grow, texts are written and values are
// split.
#include <gtest/gtest.h>
#include <zul.h>

#include <cstdlib>
#include <string>

#include "support/failing_alloc.h"

namespace {

using zul::test::alloc::Refusing;

void fill(ZUL_params& p, int n) {
  for (int i = 0; i < n; ++i) ASSERT_EQ(ZUL_add_param(&p, "k", "v"), 0);
}

TEST(ParamGrowthFailure, FirstArrayRefusedKeepsEverything) {
  ZUL_params p{};
  fill(p, 5);
  char** values = p.values;
  {
    Refusing refusing(1);
    EXPECT_EQ(ZUL_add_param(&p, "new", "x"), -1);
    EXPECT_EQ(ZUL_set_param(&p, "new", "x"), -1);
    EXPECT_EQ(refusing.refused(), 2u);
  }
  EXPECT_EQ(p.count, 5);
  EXPECT_EQ(p.capacity, 5);
  EXPECT_EQ(p.values, values);
  EXPECT_EQ(ZUL_set_param(&p, "k", "changed"), 0);  // needs no room
  EXPECT_STREQ(p.values[0], "changed");
  ZUL_clear_params(&p);
}

TEST(ParamGrowthFailure, SecondArrayRefusedKeepsTheResizedFirst) {
  ZUL_params p{};
  fill(p, 5);
  {
    Refusing refusing(2);  // keys grow, values do not
    EXPECT_EQ(ZUL_add_param(&p, "new", "x"), -1);
  }
  EXPECT_EQ(p.count, 5);
  EXPECT_EQ(p.capacity, 5);
  for (int i = 0; i < 5; ++i) {
    EXPECT_STREQ(p.keys[i], "k");
    EXPECT_STREQ(p.values[i], "v");
  }
  // Once memory is back the list grows as usual.
  ASSERT_EQ(ZUL_add_param(&p, "new", "x"), 0);
  EXPECT_EQ(p.capacity, 8);
  EXPECT_STREQ(p.keys[5], "new");
  ZUL_clear_params(&p);
}

TEST(ParamGrowthFailure, FirstAppendRefused) {
  for (int ok : {0, 1}) {
    ZUL_params p{};
    {
      Refusing refusing(ok + 1);
      EXPECT_EQ(ZUL_add_param(&p, "k", "v"), -1);
    }
    EXPECT_EQ(p.count, 0);
    EXPECT_EQ(p.capacity, 0);
    ASSERT_EQ(ZUL_add_param(&p, "k", "v"), 0);
    EXPECT_EQ(p.capacity, 5);
    ZUL_clear_params(&p);  // also releases a keys block left from the failure
  }
}

TEST(ParseGrowthFailure, KeepsTheEntriesFoundSoFar) {
  std::string text = "A=1|B=2|C=3|D=4|E=5|F=6|G=7\r\n";
  ZUL_params p{};
  int result;
  {
    Refusing refusing(3);  // the first five slots only
    result = ZUL_parse_params(&p, text.data(), int32_t(text.size()));
  }
  EXPECT_EQ(result, -1);
  ASSERT_EQ(p.count, 5);
  EXPECT_STREQ(p.keys[4], "E");
  EXPECT_STREQ(p.values[4], "5");
  // Cut up to the entry that did not fit, no further.
  EXPECT_EQ(text.substr(20), std::string("F=6|G=7\0\n", 9));
  ZUL_clear_params(&p);
}

TEST(CombineFailure, LeavesNoText) {
  ZUL_params p{};
  ZUL_add_param(&p, "Command", "X");
  char* text = reinterpret_cast<char*>(&text);
  int32_t length = 5;
  {
    Refusing refusing(1);
    EXPECT_EQ(ZUL_combine_params(&p, &text, &length), -1);
  }
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(length, 0);
  ZUL_clear_params(&p);
}

TEST(BreakupFailure, OutPointerNoneItemUnchanged) {
  char item[] = "a*b*c";
  char** items = reinterpret_cast<char**>(&items);
  int n;
  {
    Refusing refusing(1);
    n = ZUL_breakup_data_item(item, &items);
  }
  EXPECT_EQ(n, 0);
  EXPECT_EQ(items, nullptr);
  EXPECT_STREQ(item, "a*b*c");
}

}  // namespace
