// The type check over package records: listed types, exactly one command
// object, and the message for an unknown type with its bytes escaped.
#include "exchange/type_check.h"

#include <gtest/gtest.h>
#include <zul.h>

#include <cstring>
#include <string>
#include <vector>

namespace zul::test {
namespace {

// Each row pairs a package's type codes, in order, with the result expected for them. check()
// turns such a list into a real ZUL_package, so the tests drive check_object_types through its
// public structures, while the message tests capture stderr or call printable_header directly.
struct Case {
  std::vector<std::string> types;
  int result;
};

int check(const std::vector<std::string>& types) {
  std::vector<ZUL_object_storage> slots(types.size());
  for (size_t i = 0; i < types.size(); ++i) {
    ZUL_init_object_storage(&slots[i]);
    // The type field holds four bytes with no terminator, so longer codes are cut; a shorter one
    // leaves the rest as initialised.
    std::memcpy(slots[i].header.type, types[i].data(), std::min<size_t>(types[i].size(), 4));
  }
  // The package only borrows the slots, which the vector frees on return.
  ZUL_package package{};
  package.objects = slots.empty() ? nullptr : slots.data();
  package.object_count = int32_t(slots.size());
  return exchange::check_object_types(&package);
}

TEST(TypeCheck, CountsCommandObjectsAndKnowsTheTable) {
  // DFSA alone fails although it is a listed type, because no command object comes with it; the
  // last row shows that the command object need not come first.
  const Case cases[] = {
      {{}, -1},
      {{"ZULC"}, 0},
      {{"ZULR"}, 0},
      {{"ZULC", "ZULR"}, -1},
      {{"ZULC", "ZULC"}, -1},
      {{"DFSA"}, -1},
      {{"ZULR", "DFSA", "DFSB", "RLYX", "MOTA", "NETA", "NETB", "CTRA", "QAPS", "JOBQ", "SRVI",
        "DFSC", "MOTB", "MOTC", "CMPT", "PICA", "PICB", "UPLD", "MSGS"},
       0},
      {{"DFSA", "ZULC", "MSGS"}, 0},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& t : c.types) joined += t + " ";
    EXPECT_EQ(check(c.types), c.result) << joined;
  }
}

TEST(TypeCheck, UnknownTypeIsReportedWithItsBytesEscaped) {
  std::vector<ZUL_object_storage> slots(2);
  for (auto& s : slots) ZUL_init_object_storage(&s);
  std::memcpy(slots[0].header.type, "ZULC", 4);
  // An escape sequence and a bell where a type code belongs.
  const char evil[] = "\x1b[2Jtext\x07\xff";
  // Ten bytes without the literal's terminator: four fill the type, six run on into the following
  // header fields.
  std::memcpy(&slots[1].header, evil, sizeof evil - 1);
  ZUL_package package{};
  package.objects = slots.data();
  package.object_count = 2;
  testing::internal::CaptureStderr();
  EXPECT_EQ(exchange::check_object_types(&package), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Unknown object type received \\x1B[2Jtext\\x07\\xFF\n");
}

TEST(TypeCheck, MessageStopsAtTheHeaderEnd) {
  ZUL_obj_header header;
  // No zero byte is left to end the text, so only the header's size can.
  std::memset(&header, 'A', sizeof header);
  header.type[0] = 1;
  std::string text = exchange::printable_header(header).data();
  EXPECT_EQ(text, "\\x01" + std::string(127, 'A'));
  // Every byte becomes four characters, the longest possible text: 512.
  std::memset(&header, 0x80, sizeof header);
  EXPECT_EQ(std::strlen(exchange::printable_header(header).data()), 128u * 4);
}

TEST(TypeCheck, UnknownTypeStopsTheCheckAtOnce) {
  testing::internal::CaptureStderr();
  // ZULC alone would pass, so the failure comes from XXXX; YYYY must never be reported.
  EXPECT_EQ(check({"ZULC", "XXXX", "YYYY"}), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unknown object type received XXXX\n");
}

}  // namespace
}  // namespace zul::test
