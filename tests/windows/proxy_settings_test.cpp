// Proxy settings as a Windows user has them: the file under %APPDATA%,
// the order of the places, and a password file that others may read
// refused by its access list.
#include <gtest/gtest.h>
#include <zulutil.h>

#include <windows.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace zul::test;

namespace {

class WindowsProxySettings : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"ZUL_PROXY_CONFIG", "http_proxy", "HTTP_PROXY"}) unset_env(name);
    set_env("APPDATA", dir_.path());
  }
  void TearDown() override { unset_env("APPDATA"); }

  std::string write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
    return path;
  }
  std::string appdata_file() const { return dir_.path() + "\\zul\\proxy.conf"; }
  // The host the settings name, or "" when there are none.
  static std::string host() {
    proxy_settings s;
    std::memset(&s, 0, sizeof s);
    if (cfg_get_proxy_info(&s) == 0 || s.enabled == 0) return "";
    return zul::platform::to_utf8(zul::platform::u16(s.proxy_host));
  }

  TempDir dir_;
};

TEST_F(WindowsProxySettings, PlacesInTheirOrder) {
  EXPECT_EQ(host(), "");
  set_env("http_proxy", "http://environment.test:1");
  EXPECT_EQ(host(), "environment.test");
  write(appdata_file(), "host = appdata.test\n");
  EXPECT_EQ(host(), "appdata.test");
  set_env("ZUL_PROXY_CONFIG", write(dir_.path() + "\\named.conf", "host = named.test\n"));
  EXPECT_EQ(host(), "named.test");
  unset_env("ZUL_PROXY_CONFIG");
  // A relative APPDATA is not a place: the environment answers.
  set_env("APPDATA", "zul-relative");
  write(dir_.path() + "\\zul-relative\\zul\\proxy.conf", "host = relative.test\n");
  EXPECT_EQ(host(), "environment.test");
}

TEST_F(WindowsProxySettings, PasswordFileThatEveryoneMayReadIsRefused) {
  const std::string path = write(appdata_file(), "host = secret.test\nuser = u\npassword = p\n");
  ASSERT_TRUE(grant_only(path, false));
  EXPECT_EQ(host(), "secret.test");
  ASSERT_TRUE(grant_only(path, true));
  EXPECT_EQ(host(), "");
  // Without a password the same list is harmless.
  write(appdata_file(), "host = open.test\n");
  ASSERT_TRUE(grant_only(path, true));
  EXPECT_EQ(host(), "open.test");
}

}  // namespace
