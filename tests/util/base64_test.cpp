// Base64 text for HTTP Basic credentials.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "zulutil.h"

namespace {

struct Case {
  std::string input;
  const char* text;
};

// A heap block of exactly the documented size, so that any write past it is caught.
std::unique_ptr<char[]> output_buffer() {
  auto out = std::make_unique<char[]>(ZULUTIL_BASE64_OUTPUT_SIZE);
  std::memset(out.get(), '?', ZULUTIL_BASE64_OUTPUT_SIZE);
  return out;
}

TEST(Base64Encode, KnownVectors) {
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {"\xFF\xFE\xFD", "//79"},
      {"\xFB\xFF", "+/8="},
      {std::string("\0\0\0\0", 4), "AAAAAA=="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto out = output_buffer();
    EXPECT_NE(Base64Encode(c.input.data(), int(c.input.size()), out.get()), 0);
    EXPECT_STREQ(out.get(), c.text);
  }
}

TEST(Base64Encode, LargestInputFillsTheBufferExactly) {
  const std::string input(429, 'x');  // 572 characters and the terminator
  auto out = output_buffer();
  ASSERT_NE(Base64Encode(input.data(), int(input.size()), out.get()), 0);
  EXPECT_EQ(std::strlen(out.get()), 572u);
  EXPECT_EQ(std::string(out.get(), 4), "eHh4");
}

TEST(Base64Encode, FailuresLeaveTheEmptyText) {
  const std::string input(600, 'x');
  for (int length : {430, 432, 600, -1, -1000}) {
    SCOPED_TRACE(length);
    auto out = output_buffer();
    EXPECT_EQ(Base64Encode(input.data(), length, out.get()), 0);
    EXPECT_EQ(out[0], '\0');
  }
  auto out = output_buffer();
  EXPECT_EQ(Base64Encode(nullptr, 3, out.get()), 0);
  EXPECT_EQ(out[0], '\0');
  EXPECT_EQ(Base64Encode(input.data(), 3, nullptr), 0);
}

}  // namespace
