// Host names become the system's 8-bit text where 8-bit text is needed:
// UTF-8 on POSIX systems, the ANSI code page on Windows (1252 under wine's
// default).  A name with a character that the code page lacks is refused,
// never sent with a stand-in in its place.
#include <gtest/gtest.h>
#include <zul.h>

#include <optional>
#include <string>

#include "head_fixture.h"
#include "platform/platform.h"

using namespace zul::test;

namespace {

struct Text8Case {
  std::u16string host;
  std::string utf8;
  std::optional<std::string> cp1252;  // none: not in the code page
};

const Text8Case kCases[] = {
    {u"update.example.com", "update.example.com", "update.example.com"},
    {u"b\u00FCcher.example", "b\xC3\xBC" "cher.example", "b\xFC" "cher.example"},
    {u"\u20AC.example", "\xE2\x82\xAC.example", "\x80.example"},
    {u"\u03A9mega.example", "\xCE\xA9mega.example", std::nullopt},
    {u"\u4E2D.example", "\xE4\xB8\xAD.example", std::nullopt},
};

// What this system makes of C's host; false when the test cannot know.
bool expected_text8(const Text8Case& c, std::optional<std::string>& out) {
  if (!text8_is_known()) return false;
#if defined(_WIN32)
  out = c.cp1252;
#else
  out = c.utf8;
#endif
  return true;
}

TEST(Text8, HostNamesInTheSystemsEightBitText) {
  for (const Text8Case& c : kCases) {
    SCOPED_TRACE(c.utf8);
    std::optional<std::string> expected;
    if (!expected_text8(c, expected)) GTEST_SKIP() << kText8Unknown;
    EXPECT_EQ(zul::platform::to_text8(c.host), expected);
    if (expected) {
      EXPECT_EQ(zul::platform::from_text8(*expected), c.host);
    }
  }
}

TEST(Text8, RequestHeadCarriesTheHostOrRefusesIt) {
  ProxyEnvironment env;  // no proxy: the origin form
  for (const Text8Case& c : kCases) {
    SCOPED_TRACE(c.utf8);
    std::optional<std::string> expected;
    if (!expected_text8(c, expected)) GTEST_SKIP() << kText8Unknown;
    SocketPair pair;
    ASSERT_GE(pair.a, 0);
    ZUL_clear_last_error();
    const int sent = BeginHttpRequest(pair.a, c.host.c_str(), 10);
    const std::string head = drain_available(pair.b);
    if (expected) {
      EXPECT_EQ(sent, int(head.size()));
      EXPECT_NE(head.find("\r\nHost: " + *expected + "\r\n"), std::string::npos) << head;
    } else {
      EXPECT_EQ(sent, -1);
      EXPECT_EQ(head, "");
      char reason[256] = {};
      EXPECT_EQ(ZUL_last_error(reason, sizeof reason), ZUL_E_FAIL);
      EXPECT_NE(std::string(reason).find("8-bit"), std::string::npos) << reason;
    }
  }
}

}  // namespace
