// The log: the library's lines reach the handler with their levels, exactly
// as specified, and by default standard error only.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <zul.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "report/report.h"
#include "support/test_support.h"
#include "transport/head_fixture.h"

namespace {

using Lines = std::vector<std::pair<int, std::string>>;

// The context is the Lines to append to. The text is copied into a string, so the line pointer is
// needed only during the call.
void ZUL_CALL collect(int level, const char* line, void* context) {
  static_cast<Lines*>(context)->emplace_back(level, line);
}

// Collects every line while it lives; the default level and handler after.
class Collected {
 public:
  explicit Collected(int level = ZUL_LOG_INFO) {
    ZUL_set_log_level(level);
    // The handler keeps the address of lines, so the object has to stay where it was built while
    // it is installed.
    ZUL_set_log_handler(&collect, &lines);
  }
  ~Collected() {
    // Runs before lines is destroyed, so the library is not left with a context that no longer
    // exists.
    ZUL_set_log_handler(nullptr, nullptr);
    ZUL_set_log_level(ZUL_LOG_INFO);
  }
  Lines lines;
};

TEST(Log, LibraryLinesReachTheHandlerAsSpecified) {
  // An earlier test may have started the library, and then KT_initialize would log nothing.
  KT_cleanup();
  Collected c;
  KT_initialize();
  KT_initialize();  // started already: no second line
  EXPECT_EQ(c.lines, (Lines{{ZUL_LOG_INFO, "Initializing...\n"}}));
}

TEST(Log, LevelChoosesWhatIsPassedOn) {
  struct Case { int set; std::vector<int> passed; };
  // A level lets through itself and everything more severe: WARNING passes 1 and 2 but not 3. With
  // 0 nothing passes, and 99, above the highest level, acts like DEBUG.
  const Case cases[] = {{0, {}},
                        {ZUL_LOG_ERROR, {1}},
                        {ZUL_LOG_WARNING, {1, 2}},
                        {ZUL_LOG_INFO, {1, 2, 3}},
                        {ZUL_LOG_DEBUG, {1, 2, 3, 4}},
                        {99, {1, 2, 3, 4}}};
  for (const Case& k : cases) {
    // A new collector each round, so lines starts empty and the default level is back in between.
    Collected c(k.set);
    for (int level = ZUL_LOG_ERROR; level <= ZUL_LOG_DEBUG; ++level)
      zul::report::log(level, "line %d\n", level);
    std::vector<int> seen;
    for (const auto& [level, line] : c.lines) {
      seen.push_back(level);
      EXPECT_EQ(line, "line " + std::to_string(level) + "\n");
    }
    EXPECT_EQ(seen, k.passed) << "level " << k.set;
  }
}

TEST(Log, DefaultGoesToStandardErrorOnly) {
  ZUL_set_log_handler(nullptr, nullptr);
  KT_cleanup();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  KT_initialize();
  zul::report::log(ZUL_LOG_ERROR, "%s", "no line end");
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  // The second text arrives without a line end, so the log adds none of its own.
  EXPECT_EQ(err, "Initializing...\nno line end");
  EXPECT_EQ(out, "");
}

TEST(Log, LongLinesAreCutButKeepTheirLineEnd) {
  Collected c;
  const std::string long_text(5000, 'a');
  zul::report::log(ZUL_LOG_ERROR, "%s\n", long_text.c_str());
  ASSERT_EQ(c.lines.size(), 1u);
  // Uncut, the line would be 5001 characters. The limit itself is left open; only the newline,
  // which plain cutting would lose first, must survive.
  EXPECT_LT(c.lines[0].second.size(), long_text.size());
  EXPECT_EQ(c.lines[0].second.back(), '\n');
}

// A refused proxy configuration: KT_connect goes direct as before, and the
// reason names the file and line but not the line's bytes.
TEST(Log, MalformedProxySettingsAreAReasonAndGoDirect) {
  zul::test::ProxyEnvironment env;
  env.configure("enabled = 1\nhost = 127.0.0.1\nport = 1\npassword secret-word\n");
  zul::test::Listener target;
  Collected c(ZUL_LOG_DEBUG);
  // Makes sure the reason read below comes from this connect.
  ZUL_clear_last_error();
  KT_conn conn;
  const std::u16string host = u"127.0.0.1";
  ASSERT_EQ(KT_connect(host.c_str(), target.port, &conn, 5, 1, 0), 1);
  EXPECT_EQ(conn.road, ZUL_ROAD_DIRECT);
  KT_close(&conn);
  char text[256];
  // Read after KT_close, so closing must leave the reason in place.
  EXPECT_EQ(ZUL_last_error(text, sizeof text), ZUL_E_PROXY_CONFIG);
  const std::string reason = text;
  EXPECT_NE(reason.find(env.path() + "/proxy.conf:4"), std::string::npos) << reason;
  EXPECT_EQ(reason.find("secret"), std::string::npos) << reason;
  // Collected at DEBUG, so the most detailed lines are searched too.
  for (const auto& [level, line] : c.lines) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  zul::test::unset_env("ZUL_PROXY_CONFIG");
}

}  // namespace
