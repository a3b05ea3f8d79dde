// Failure reasons: one vocabulary of codes and texts, kept per thread.
#include <gtest/gtest.h>

#include <zul.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "report/report.h"

namespace {

// Kept by hand: a new code is checked only once it is added here. ZUL_OK is in the list, so it
// needs a text of its own as well.
const int kCodes[] = {ZUL_OK, ZUL_E_FAIL, ZUL_E_CLOSED, ZUL_E_LOAD, ZUL_E_ARGS, ZUL_E_TYPES,
                      ZUL_E_DISCOVERY_ARGS, ZUL_E_DISCOVERY_UNAVAILABLE, ZUL_E_DISCOVERY_LOGIN,
                      ZUL_E_DISCOVERY_LOOKUP, ZUL_E_RESOLVE, ZUL_E_REFUSED, ZUL_E_CONNECT_TIMEOUT,
                      ZUL_E_CONNECT, ZUL_E_STALLED, ZUL_E_DEADLINE, ZUL_E_TLS_HANDSHAKE,
                      ZUL_E_TLS_VERIFY, ZUL_E_TLS_HOSTNAME, ZUL_E_HTTP_STATUS, ZUL_E_HTTP_HEAD,
                      ZUL_E_PROXY_AUTH, ZUL_E_PROXY_CONFIG, ZUL_E_PACKAGE, ZUL_E_DISK_FULL,
                      ZUL_E_NO_MEMORY, ZUL_E_DISCOVERY_HELPER};

TEST(Reasons, EveryCodeHasItsOwnText) {
  std::set<std::string> texts;
  for (int code : kCodes) {
    const char* text = ZUL_strerror(code);
    ASSERT_NE(text, nullptr) << code;
    EXPECT_STRNE(text, "unknown error") << code;
    // insert gives false in second when the text is already in the set, which means two codes
    // share it.
    EXPECT_TRUE(texts.insert(text).second) << code << " shares its text: " << text;
  }
  // Values outside the list, positive ones among them, must give the fallback text and not null.
  for (int code : {1, -2, -3, -7, -99, -113, -1000, 1 << 30})
    EXPECT_STREQ(ZUL_strerror(code), "unknown error") << code;
}

TEST(Reasons, KeptPerThreadUntilCleared) {
  ZUL_clear_last_error();
  // Filled beforehand to show that having no reason writes an empty text and does not leave the
  // buffer alone.
  char text[64] = "untouched";
  EXPECT_EQ(ZUL_last_error(text, sizeof text), 0);
  EXPECT_STREQ(text, "");

  zul::report::fail(ZUL_E_STALLED, "no byte for %d s", 7);
  // Starts at 1 so that the 0 expected below can only come from the other thread's call.
  int other_thread_saw = 1;
  std::thread([&] { other_thread_saw = ZUL_last_error(nullptr, 0); }).join();
  EXPECT_EQ(other_thread_saw, 0);
  // Reading does not clear: the next call still finds the same code.
  EXPECT_EQ(ZUL_last_error(text, sizeof text), ZUL_E_STALLED);
  EXPECT_STREQ(text, "no byte for 7 s");
  EXPECT_EQ(ZUL_last_error(nullptr, 100), ZUL_E_STALLED);  // no text wanted

  zul::report::fail(ZUL_E_DEADLINE, nullptr);  // no text: the code's own
  EXPECT_EQ(ZUL_last_error(text, sizeof text), ZUL_E_DEADLINE);
  EXPECT_STREQ(text, ZUL_strerror(ZUL_E_DEADLINE));

  ZUL_clear_last_error();
  EXPECT_EQ(ZUL_last_error(text, sizeof text), 0);
}

TEST(Reasons, TextIsCutAtACharacterBoundary) {
  // "é" is two bytes: a buffer of 5 holds "ab" and the first "é" only.
  zul::report::fail(ZUL_E_RESOLVE, "ab\xC3\xA9\xC3\xA9");
  struct Case { size_t size; const char* text; };
  // The full text is 6 bytes plus the terminator. Size 4 has room for 3 bytes, but the third would
  // be half a character, so only "ab" remains; size 7 is the first to hold everything.
  const Case cases[] = {{1, ""}, {3, "ab"}, {4, "ab"}, {5, "ab\xC3\xA9"}, {6, "ab\xC3\xA9"},
                        {7, "ab\xC3\xA9\xC3\xA9"}};
  for (const Case& c : cases) {
    char text[16];
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(ZUL_last_error(text, c.size), ZUL_E_RESOLVE);
    EXPECT_STREQ(text, c.text) << c.size;
    // The first byte past the given size must keep its filling; the largest size, 7, is well
    // inside the 16 bytes.
    EXPECT_EQ(text[c.size], 'x') << "wrote beyond SIZE " << c.size;
  }
  ZUL_clear_last_error();
}

}  // namespace
