// Proxy settings as a Windows user has them: the file under %APPDATA%,
// the order of the places, and a password file that others may read
// refused by its access list.
#include <gtest/gtest.h>
#include <zulutil.h>

#include <aclapi.h>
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

// Gives PATH an access list of one entry, the current user or everyone,
// with every right.  False when the system will not set it.
bool grant_only(const std::string& path, bool everyone) {
  BYTE sid_buffer[SECURITY_MAX_SID_SIZE];
  DWORD sid_size = sizeof sid_buffer;
  PSID sid = sid_buffer;
  HANDLE token = nullptr;
  BYTE user_buffer[512];
  if (everyone) {
    if (!::CreateWellKnownSid(WinWorldSid, nullptr, sid, &sid_size)) return false;
  } else {
    DWORD size = 0;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    const bool ok = ::GetTokenInformation(token, TokenUser, user_buffer, sizeof user_buffer, &size);
    ::CloseHandle(token);
    if (!ok) return false;
    sid = reinterpret_cast<TOKEN_USER*>(user_buffer)->User.Sid;
  }
  EXPLICIT_ACCESSW entry{};
  entry.grfAccessPermissions = GENERIC_ALL;
  entry.grfAccessMode = SET_ACCESS;
  entry.grfInheritance = NO_INHERITANCE;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entry.Trustee.ptstrName = static_cast<LPWSTR>(sid);
  PACL acl = nullptr;
  if (::SetEntriesInAclW(1, &entry, nullptr, &acl) != ERROR_SUCCESS) return false;
  std::wstring wide = fs::path(path).wstring();
  const DWORD r = ::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                          DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                          nullptr, nullptr, acl, nullptr);
  ::LocalFree(acl);
  if (r != ERROR_SUCCESS) return false;
  // wine keeps no list of its own: it makes one from the Unix mode bits,
  // owner and everyone, so the mode says the same there.
  const std::string unix_name = unix_path(path);
  return unix_name.empty() || run("chmod " + std::string(everyone ? "644 " : "600 ") + shell_quote(unix_name)) == 0;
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
