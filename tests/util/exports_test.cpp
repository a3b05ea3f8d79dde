// libzulutil.so offers its nine functions and nothing else.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

#include "support/test_support.h"

namespace {

TEST(UtilExports, OnlyTheOfferedFunctions) {
  const char* dir = std::getenv("ZUL_TEST_BINARY_DIR");
  if (dir == nullptr) GTEST_SKIP() << "ZUL_TEST_BINARY_DIR is not set";
  if (zul::test::run("command -v nm >/dev/null") != 0) GTEST_SKIP() << "nm is not installed";
  const std::string library = std::string(dir) + "/util/libzulutil.so";
  ASSERT_TRUE(zul::test::file_exists(library)) << library;
  std::istringstream lines(
      zul::test::run_output("nm -D --defined-only '" + library + "' | awk '{print $3}'"));
  std::set<std::string> names;
  for (std::string name; std::getline(lines, name);)
    if (!name.empty()) names.insert(name);
  const std::set<std::string> offered = {"Base64Encode", "ConnectViaProxy_s", "ConnectViaProxy_ms", "cfg_get_proxy_info", "cfg_get_proxy_origin",
                                         "set_sock_timeout", "sock_connect_outcome", "sock_connect_s",
                                         "sock_connect_ms"};
  EXPECT_EQ(names, offered);
}

}  // namespace
