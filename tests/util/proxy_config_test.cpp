// Proxy settings from the configuration files and the environment.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "zulutil.h"

namespace {

namespace fs = std::filesystem;
using zul::test::TempDir;

const char* const kEnvNames[] = {"ZUL_PROXY_CONFIG", "XDG_CONFIG_HOME", "HOME", "http_proxy",
                                 "HTTP_PROXY"};

bool system_file_present() { return fs::exists("/etc/zul/proxy.conf"); }

// Redirects standard error into a file for as long as it lives.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    saved_ = ::dup(2);
    std::FILE* f = std::tmpfile();
    file_ = f;
    ::dup2(::fileno(f), 2);
  }
  ~StderrCapture() { finish(); }
  std::string finish() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
      std::rewind(file_);
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) text_.append(buf, n);
      std::fclose(file_);
    }
    return text_;
  }

 private:
  int saved_ = -1;
  std::FILE* file_ = nullptr;
  std::string text_;
};

// What the transport reads from the record, taken out at the raw offsets it uses.
struct Seen {
  int32_t enabled = 0;
  std::u16string host, user, password;
  uint16_t port = 0;
};

std::u16string text_at(const unsigned char* bytes, size_t offset, size_t units) {
  std::u16string out;
  for (size_t i = 0; i < units; ++i) {
    char16_t c;
    std::memcpy(&c, bytes + offset + 2 * i, 2);
    if (c == 0) return out;
    out += c;
  }
  ADD_FAILURE() << "text at offset " << offset << " is not terminated";
  return out;
}

Seen seen_in(const proxy_settings& s) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&s);
  Seen seen;
  std::memcpy(&seen.enabled, bytes + 4, 4);
  seen.host = text_at(bytes, 528, 128);
  std::memcpy(&seen.port, bytes + 784, 2);
  seen.user = text_at(bytes, 786, 64);
  seen.password = text_at(bytes, 914, 585);
  return seen;
}

bool all_zero(const proxy_settings& s) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&s);
  for (size_t i = 0; i < sizeof s; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

class ProxyConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kEnvNames) {
      const char* v = std::getenv(name);
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
    dir_ = std::make_unique<TempDir>();
    home_ = dir_->path() + "/home";
    xdg_ = dir_->path() + "/xdg";
    fs::create_directories(home_);
    fs::create_directories(xdg_);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", xdg_.c_str(), 1);
  }
  void TearDown() override {
    dir_.reset();
    for (size_t i = 0; i < std::size(kEnvNames); ++i) {
      if (saved_[i])
        ::setenv(kEnvNames[i], saved_[i]->c_str(), 1);
      else
        ::unsetenv(kEnvNames[i]);
    }
  }

  // Writes TEXT to PATH (directories made) with MODE; gives PATH.
  static std::string write(const std::string& path, const std::string& text, mode_t mode = 0600) {
    fs::create_directories(fs::path(path).parent_path());
    fs::remove(path);  // an earlier read-only copy must not block the write
    zul::test::write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  // Reads the settings with ZUL_PROXY_CONFIG naming a file holding TEXT.
  int load(const std::string& text, mode_t mode, proxy_settings& out, std::string& messages) {
    std::string path = write(dir_->path() + "/named.conf", text, mode);
    ::setenv("ZUL_PROXY_CONFIG", path.c_str(), 1);
    std::memset(&out, 0, sizeof out);
    StderrCapture capture;
    int r = cfg_get_proxy_info(&out);
    messages = capture.finish();
    return r;
  }

  std::unique_ptr<TempDir> dir_;
  std::string home_, xdg_;
  std::vector<std::optional<std::string>> saved_;
};

struct GoodCase {
  const char* what;
  std::string text;
  int32_t enabled;
  std::u16string host;
  uint16_t port;
  std::u16string user;
  std::u16string password;
};

TEST_F(ProxyConfig, WellFormedFilesFillTheRecordAtItsOffsets) {
  const GoodCase cases[] = {
      {"every key", "enabled = 1\nhost = proxy.example\nport = 3128\nuser = alice\npassword = s3=t #x\n",
       1, u"proxy.example", 3128, u"alice", u"s3=t #x"},
      {"comments, blanks, CRLF, mark, indents",
       "\xEF\xBB\xBF# proxy\r\n\r\n  host=10.0.0.1  \r\n\t# port = 1\r\n port =8080\r\n", 1,
       u"10.0.0.1", 8080, u"", u""},
      {"explicitly disabled", "enabled = 0\nhost = proxy.example\nport = 3128\n", 0,
       u"proxy.example", 3128, u"", u""},
      {"script URL, default port", "host = http://127.0.0.1:8080/proxy.pac\n", 1,
       u"http://127.0.0.1:8080/proxy.pac", 80, u"", u""},
      {"empty file: no proxy", "", 0, u"", 80, u"", u""},
      {"last line without newline", "host = p\nport = 65535", 1, u"p", 65535, u"", u""},
      {"UTF-8 becomes UTF-16", "host = p\nuser = j\xC3\xBCrgen\npassword = \xF0\x9F\x94\x91\n", 1,
       u"p", 80, u"j\u00FCrgen", u"\U0001F511"},
      {"longest values", "host = " + std::string(127, 'h') + "\nuser = " + std::string(63, 'u') +
                             "\npassword = " + std::string(584, 'p') + "\n",
       1, std::u16string(127, u'h'), 80, std::u16string(63, u'u'), std::u16string(584, u'p')},
  };
  for (const GoodCase& c : cases) {
    SCOPED_TRACE(c.what);
    proxy_settings s;
    std::string messages;
    ASSERT_EQ(load(c.text, 0600, s, messages), 1);
    EXPECT_EQ(messages, "");
    Seen seen = seen_in(s);
    EXPECT_EQ(seen.enabled, c.enabled);
    EXPECT_EQ(seen.host, c.host);
    EXPECT_EQ(seen.port, c.port);
    EXPECT_EQ(seen.user, c.user);
    EXPECT_EQ(seen.password, c.password);
  }
}

struct BadCase {
  const char* what;
  std::string text;
  int line;  // 0: the message names the file only
};

TEST_F(ProxyConfig, MalformedFilesGiveFalseAndOneMessageWithTheLine) {
  const std::string secret = "Hunter2-secret";
  const BadCase cases[] = {
      {"missing '='", "host = p\n" + secret + "\n", 2},
      {"unknown key", "host = p\n# c\nhots = q\n", 3},
      {"key given twice", "host = p\nhost = q\n", 2},
      {"port zero", "host = p\nport = 0\n", 2},
      {"port too large", "host = p\nport = 65536\n", 2},
      {"port not a number", "host = p\nport = 80x\n", 2},
      {"port empty", "host = p\nport =\n", 2},
      {"port negative", "host = p\nport = -80\n", 2},
      {"enabled not 0/1", "host = p\nenabled = yes\n", 2},
      {"enabled 2", "enabled = 2\nhost = p\n", 1},
      {"enabled without host", "port = 1\nenabled = 1\n", 2},
      {"host with a blank", "host = a b\n", 1},
      {"host empty", "host =\n", 1},
      {"host too long", "\nhost = " + std::string(128, 'h') + "\n", 2},
      {"user too long", "host = p\nuser = " + std::string(64, 'u') + "\n", 2},
      {"user with ':'", "host = p\nuser = a:b\n", 2},
      {"password too long", "host = p\npassword = " + secret + std::string(585, 'p') + "\n", 2},
      {"password not UTF-8", "host = p\nuser = u\npassword = " + secret + "\xC3\n", 3},
      {"control character in password", "host = p\npassword = " + secret + "\x01x\n", 2},
      {"NUL in password", std::string("host = p\npassword = a\0b\n", 24), 2},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.what);
    proxy_settings s;
    std::memset(&s, 0x5A, sizeof s);
    std::string path = write(dir_->path() + "/named.conf", c.text, 0600);
    ::setenv("ZUL_PROXY_CONFIG", path.c_str(), 1);
    StderrCapture capture;
    int r = cfg_get_proxy_info(&s);
    std::string messages = capture.finish();
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(all_zero(s));
    std::string where = c.line ? path + ":" + std::to_string(c.line) + ":" : path + ":";
    EXPECT_NE(messages.find(where), std::string::npos) << messages;
    EXPECT_EQ(std::count(messages.begin(), messages.end(), '\n'), 1) << messages;
    EXPECT_EQ(messages.find(secret), std::string::npos) << messages;
  }
}

TEST_F(ProxyConfig, PasswordInAFileOthersCanReadIsRefused) {
  for (mode_t mode : {0640, 0604, 0660, 0644}) {
    SCOPED_TRACE(mode);
    proxy_settings s;
    std::string messages;
    EXPECT_EQ(load("host = p\nuser = u\npassword = Hunter2-secret\n", mode, s, messages), 0);
    EXPECT_TRUE(all_zero(s));
    EXPECT_NE(messages.find("named.conf"), std::string::npos) << messages;
    EXPECT_NE(messages.find("group or others"), std::string::npos) << messages;
    EXPECT_EQ(messages.find("Hunter2"), std::string::npos) << messages;
    EXPECT_EQ(std::count(messages.begin(), messages.end(), '\n'), 1) << messages;
  }
  // Without a password there is nothing to protect; owner-only modes are fine.
  const std::pair<std::string, mode_t> accepted[] = {
      {"host = p\nuser = u\n", 0644},
      {"host = p\npassword =\n", 0644},
      {"host = p\npassword = s\n", 0600},
      {"host = p\npassword = s\n", 0400},
  };
  for (const auto& [text, mode] : accepted) {
    SCOPED_TRACE(text);
    proxy_settings s;
    std::string messages;
    EXPECT_EQ(load(text, mode, s, messages), 1);
    EXPECT_EQ(messages, "");
  }
}

TEST_F(ProxyConfig, NameThatIsNoRegularFileIsReported) {
  const std::string a_dir = dir_->path() + "/adir";
  const std::string a_fifo = dir_->path() + "/afifo";
  fs::create_directories(a_dir);
  ASSERT_EQ(::mkfifo(a_fifo.c_str(), 0600), 0);
  ::setenv("http_proxy", "http://fallback:1", 1);
  for (const std::string& path : {a_dir, a_fifo}) {  // a FIFO with no writer must not hang
    SCOPED_TRACE(path);
    ::setenv("ZUL_PROXY_CONFIG", path.c_str(), 1);
    proxy_settings s{};
    StderrCapture capture;
    EXPECT_EQ(cfg_get_proxy_info(&s), 0);
    EXPECT_NE(capture.finish().find(path + ": is not a regular file"), std::string::npos);
  }
}

TEST_F(ProxyConfig, FirstExistingFileWins) {
  const std::string named = dir_->path() + "/named.conf";
  const std::string in_xdg = xdg_ + "/zul/proxy.conf";
  const std::string in_home = home_ + "/.config/zul/proxy.conf";
  write(named, "host = named\n");
  write(in_xdg, "host = xdg\n");
  write(in_home, "host = home\n");
  ::setenv("http_proxy", "http://environment:1", 1);

  auto host = [] {
    proxy_settings s{};
    EXPECT_EQ(cfg_get_proxy_info(&s), 1);
    return seen_in(s).host;
  };
  ::setenv("ZUL_PROXY_CONFIG", named.c_str(), 1);
  EXPECT_EQ(host(), u"named");
  // A named file that does not exist passes on to the next place.
  ::setenv("ZUL_PROXY_CONFIG", (dir_->path() + "/missing.conf").c_str(), 1);
  EXPECT_EQ(host(), u"xdg");
  ::unsetenv("ZUL_PROXY_CONFIG");
  EXPECT_EQ(host(), u"xdg");
  ::setenv("XDG_CONFIG_HOME", "", 1);
  EXPECT_EQ(host(), u"home");
  ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);
  EXPECT_EQ(host(), u"home");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(host(), u"home");
  // With XDG_CONFIG_HOME set, ~/.config is not looked at.
  ::setenv("XDG_CONFIG_HOME", (dir_->path() + "/other").c_str(), 1);
  if (system_file_present()) GTEST_SKIP() << "/etc/zul/proxy.conf exists on this machine";
  EXPECT_EQ(host(), u"environment");
}

struct EnvCase {
  const char* value;
  std::u16string host;
  uint16_t port;
  std::u16string user;
  std::u16string password;
};

TEST_F(ProxyConfig, EnvironmentIsUsedWhenNoFileExists) {
  if (system_file_present()) GTEST_SKIP() << "/etc/zul/proxy.conf exists on this machine";
  const EnvCase cases[] = {
      {"http://proxy.example:3128", u"proxy.example", 3128, u"", u""},
      {"http://proxy.example", u"proxy.example", 80, u"", u""},
      {"proxy.example:8080", u"proxy.example", 8080, u"", u""},
      {"HTTP://proxy.example:3128/", u"proxy.example", 3128, u"", u""},
      {"http://alice:s%40cr%3At@proxy.example:8080/", u"proxy.example", 8080, u"alice", u"s@cr:t"},
      {"http://alice:p@ss@proxy.example", u"proxy.example", 80, u"alice", u"p@ss"},
      {"http://alice@proxy.example:1", u"proxy.example", 1, u"alice", u""},
      {"http://[::1]:3128", u"::1", 3128, u"", u""},
      {" http://10.1.2.3:9 ", u"10.1.2.3", 9, u"", u""},
  };
  for (const EnvCase& c : cases) {
    SCOPED_TRACE(c.value);
    ::setenv("http_proxy", c.value, 1);
    proxy_settings s{};
    StderrCapture capture;
    ASSERT_EQ(cfg_get_proxy_info(&s), 1);
    EXPECT_EQ(capture.finish(), "");
    Seen seen = seen_in(s);
    EXPECT_EQ(seen.enabled, 1);
    EXPECT_EQ(seen.host, c.host);
    EXPECT_EQ(seen.port, c.port);
    EXPECT_EQ(seen.user, c.user);
    EXPECT_EQ(seen.password, c.password);
  }
}

TEST_F(ProxyConfig, LowerCaseVariableComesFirst) {
  if (system_file_present()) GTEST_SKIP() << "/etc/zul/proxy.conf exists on this machine";
  ::setenv("HTTP_PROXY", "http://upper:2", 1);
  proxy_settings s{};
  ASSERT_EQ(cfg_get_proxy_info(&s), 1);
  EXPECT_EQ(seen_in(s).host, u"upper");
  ::setenv("http_proxy", "http://lower:1", 1);
  ASSERT_EQ(cfg_get_proxy_info(&s), 1);
  EXPECT_EQ(seen_in(s).host, u"lower");
}

TEST_F(ProxyConfig, MalformedEnvironmentGivesFalseWithoutThePassword) {
  if (system_file_present()) GTEST_SKIP() << "/etc/zul/proxy.conf exists on this machine";
  const char* const cases[] = {
      "https://u:Hunter2-secret@proxy:443", "http://u:Hunter2-secret@proxy:",
      "http://u:Hunter2-secret@proxy:99999", "http://u:Hunter2-secret%4@proxy",
      "http://u:Hunter2-secret%00@proxy", "http://u%3Ax:Hunter2-secret@proxy",
      "http://u:Hunter2-secret@", "http://u:Hunter2-secret@[::1", "http://u:Hunter2-secret@a b",
      "socks5://proxy:1080",
  };
  for (const char* value : cases) {
    SCOPED_TRACE(value);
    ::setenv("http_proxy", value, 1);
    proxy_settings s;
    std::memset(&s, 0x5A, sizeof s);
    StderrCapture capture;
    EXPECT_EQ(cfg_get_proxy_info(&s), 0);
    std::string messages = capture.finish();
    EXPECT_TRUE(all_zero(s));
    EXPECT_NE(messages.find("http_proxy"), std::string::npos) << messages;
    EXPECT_EQ(messages.find("Hunter2"), std::string::npos) << messages;
  }
}

TEST_F(ProxyConfig, NothingConfiguredGivesFalseQuietly) {
  if (system_file_present()) GTEST_SKIP() << "/etc/zul/proxy.conf exists on this machine";
  proxy_settings s{};
  StderrCapture capture;
  EXPECT_EQ(cfg_get_proxy_info(&s), 0);
  EXPECT_EQ(capture.finish(), "");
  EXPECT_TRUE(all_zero(s));
  ::setenv("http_proxy", "", 1);  // set but empty is not a proxy
  EXPECT_EQ(cfg_get_proxy_info(&s), 0);
  EXPECT_EQ(cfg_get_proxy_info(nullptr), 0);
}

TEST_F(ProxyConfig, OversizedFileIsRefused) {
  proxy_settings s;
  std::string messages;
  EXPECT_EQ(load("host = p\n" + std::string(70000, '#') + "\n", 0600, s, messages), 0);
  EXPECT_NE(messages.find("named.conf"), std::string::npos);
}

}  // namespace
