// zul demo: the whole exchange runs, verifies and leaves nothing behind.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli_harness.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace zul::test {
namespace {

TEST(ZulDemo, RunsTheWholeExchangeVerifiesAndCleansUp) {
  TempDir dir;
  fs::create_directory("tmp");
  // Proxy settings of the machine must not change the loopback exchange.
  CliResult r = run_zul({"demo"}, Env{{"TMPDIR", fs::absolute("tmp").string()}, {"http_proxy", "http://127.0.0.1:9"}}, 120);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Every object arrived intact"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("complete"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::is_empty("tmp"));
}

}  // namespace
}  // namespace zul::test
