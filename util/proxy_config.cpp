// Proxy settings: the configuration file, or the http_proxy environment
// variable when no file exists.  Values that hold a password pass through
// buffers that are wiped before they are released.
#include <errno.h>


#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "boundary/c_boundary.h"
#include "platform/platform.h"
#include "util/authority.h"
#include "util/wipe.h"
#include "zulutil.h"

// The transport reads and rewrites these fields by offset.
static_assert(sizeof(proxy_settings) == 2084);
static_assert(offsetof(proxy_settings, enabled) == 4);
static_assert(offsetof(proxy_settings, description) == ZULUTIL_PROXY_DESCRIPTION_OFFSET);
static_assert(offsetof(proxy_settings, proxy_host) == 528);
static_assert(offsetof(proxy_settings, proxy_port) == 784);
static_assert(offsetof(proxy_settings, proxy_user) == 786);
static_assert(offsetof(proxy_settings, proxy_password) == 914);
static_assert(sizeof(proxy_settings::proxy_host) == 128 * 2);
static_assert(sizeof(proxy_settings::proxy_user) == 64 * 2);
static_assert(sizeof(proxy_settings::proxy_password) == 2084 - 914);

namespace zul::util {
namespace {

namespace pf = zul::platform;

// A proxy file is a handful of lines; anything larger is not one.
constexpr size_t kMaxFileSize = 64 * 1024;
constexpr uint16_t kDefaultPort = 80;

// The settings being assembled; only copied to the caller when complete.
struct Settings {
  proxy_settings record{};
  Settings() = default;
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;
  ~Settings() { wipe(&record, sizeof record); }
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool has_control(std::string_view s) {
  for (char c : s)
    if (uint8_t(c) < 0x20 || uint8_t(c) == 0x7F) return true;
  return false;
}

// A host name (or script URL) goes into socket calls and URLs: no blanks or
// control characters.
bool valid_host_text(std::string_view s) {
  for (char c : s)
    if (uint8_t(c) <= 0x20 || uint8_t(c) == 0x7F) return false;
  return !s.empty();
}

// Stores UTF-8 VALUE as UTF-16 into FIELD of CAPACITY units (terminator
// included).  False when the value is not valid UTF-8 or does not fit.
bool store_text(zul_char16* field, size_t capacity, std::string_view value) {
  std::u16string wide = pf::to_utf16(value);
  WipeOnExit wipe_wide(wide);
  // Malformed UTF-8 would come back changed; a password must not be
  // silently altered, so refuse it.
  std::string back = pf::to_utf8(wide);
  WipeOnExit wipe_back(back);
  if (back != value || wide.size() >= capacity) return false;
  std::memcpy(field, wide.data(), wide.size() * sizeof(char16_t));
  field[wide.size()] = 0;
  return true;
}

// Where the calling thread's last lookup took its settings from, or why it
// refused them (cfg_get_proxy_origin).
struct Origin {
  int state = 0;  // 1 loaded, 0 nothing configured, -1 refused
  std::string text = "none";
};
thread_local Origin t_origin;

// One line on standard error naming SOURCE (and LINE when non-zero), kept
// as the thread's refusal too; false.
bool fail(const std::string& source, size_t line, const char* reason) {
  char text[512];
  if (line > 0)
    std::snprintf(text, sizeof text, "%s:%zu: %s", source.c_str(), line, reason);
  else
    std::snprintf(text, sizeof text, "%s: %s", source.c_str(), reason);
  std::fprintf(stderr, "zulutil: %s\n", text);
  t_origin.state = -1;
  t_origin.text = text;
  return false;
}

// ---- the configuration file -------------------------------------------------

enum class Key { enabled, host, port, user, password, count };

std::optional<Key> key_of(std::string_view name) {
  if (name == "enabled") return Key::enabled;
  if (name == "host") return Key::host;
  if (name == "port") return Key::port;
  if (name == "user") return Key::user;
  if (name == "password") return Key::password;
  return std::nullopt;
}

// Parses TEXT (the contents of file PATH) into OUT.  Messages name the line
// but never repeat its contents, which may be a password.
bool parse_file(const std::string& path, std::string_view text, bool loose_mode, Settings& out) {
  proxy_settings& r = out.record;
  size_t key_line[size_t(Key::count)] = {};
  int enabled = -1;
  bool password = false;

  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // UTF-8 mark
  size_t number = 0;
  while (!text.empty()) {
    ++number;
    size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;

    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return fail(path, number, "expected 'key = value'");
    std::string_view name = trim(line.substr(0, eq));
    std::string_view value = trim(line.substr(eq + 1));
    std::optional<Key> key = key_of(name);
    if (!key) return fail(path, number, "unknown key");
    if (key_line[size_t(*key)] != 0) return fail(path, number, "key given twice");
    key_line[size_t(*key)] = number;
    if (has_control(value)) return fail(path, number, "control character in value");

    switch (*key) {
      case Key::enabled:
        if (value != "0" && value != "1")
          return fail(path, number, "'enabled' must be 0 or 1");
        enabled = value == "1";
        break;
      case Key::host:
        if (!valid_host_text(value))
          return fail(path, number, "'host' must be a host name or a script URL");
        if (!store_text(r.proxy_host, std::size(r.proxy_host), value))
          return fail(path, number, "'host' is too long (at most 127 units) or not UTF-8");
        break;
      case Key::port: {
        uint16_t port = 0;
        if (!util::parse_port(value, port)) return fail(path, number, "'port' must be a number from 1 to 65535");
        r.proxy_port = port;
        break;
      }
      case Key::user:
        // Basic authentication joins user and password with ':'.
        if (value.find(':') != std::string_view::npos)
          return fail(path, number, "'user' must not contain ':'");
        if (!store_text(r.proxy_user, std::size(r.proxy_user), value))
          return fail(path, number, "'user' is too long (at most 63 units) or not UTF-8");
        break;
      case Key::password:
        if (!store_text(r.proxy_password, std::size(r.proxy_password), value))
          return fail(path, number, "'password' is too long (at most 584 units) or not UTF-8");
        password = !value.empty();
        break;
      case Key::count:
        break;
    }
  }

  if (password && loose_mode)
    return fail(path, 0,
                "holds a password but can be read by group or others; refused "
                "(make it private: chmod 600)");
  bool has_host = r.proxy_host[0] != 0;
  // Without an explicit 'enabled' line, a configured host is meant to be used.
  if (enabled < 0) enabled = has_host;
  if (enabled == 1 && !has_host)
    return fail(path, key_line[size_t(Key::enabled)], "proxy enabled but no 'host' given");
  if (r.proxy_port == 0) r.proxy_port = kDefaultPort;
  r.enabled = enabled;
  return true;
}

enum class Load { missing, loaded, failed };

Load load_file(const std::string& path, Settings& out) {
  pf::Fd fd(pf::open_config(path.c_str()));
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return Load::missing;
    fail(path, 0, "cannot be opened");
    return Load::failed;
  }
  // What the file actually opened is, not whatever the name points to a
  // moment later.
  pf::FileAccess access;
  if (!pf::file_access(fd.get(), access) || !access.regular) {
    fail(path, 0, "is not a regular file");
    return Load::failed;
  }
  std::vector<char> buffer(kMaxFileSize + 1);
  WipeOnExit wipe_buffer(buffer);
  ssize_t n = pf::read_full(fd.get(), buffer.data(), buffer.size());
  if (n < 0) {
    fail(path, 0, "cannot be read");
    return Load::failed;
  }
  if (size_t(n) > kMaxFileSize) {
    fail(path, 0, "is too large for a proxy configuration");
    return Load::failed;
  }
  bool loose = access.others_may_read;
  return parse_file(path, std::string_view(buffer.data(), size_t(n)), loose, out) ? Load::loaded
                                                                                  : Load::failed;
}

// The candidate files, most specific first.
std::vector<std::string> candidate_files() {
  std::vector<std::string> files;
  const char* named = pf::env("ZUL_PROXY_CONFIG");
  if (named != nullptr && *named != 0) files.emplace_back(named);
  for (std::string& place : pf::config_places("proxy.conf")) files.push_back(std::move(place));
  return files;
}

// ---- the environment ----------------------------------------------------------

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes S into OUT; false on a broken escape or a decoded NUL.
bool percent_decode(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    int hi = i + 2 < s.size() ? hex_digit(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? hex_digit(s[i + 2]) : -1;
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return false;
    out += char(hi << 4 | lo);
    i += 2;
  }
  return true;
}

// http://[user:password@]host[:port][/]; the scheme may be left out.
bool parse_proxy_url(std::string_view url, Settings& out) {
  proxy_settings& r = out.record;
  url = trim(url);
  if (has_control(url)) return false;
  if (platform::starts_with_nocase(url, "http://"))
    url.remove_prefix(7);
  else if (url.find("://") != std::string_view::npos)
    return false;  // only plain HTTP proxies are spoken to
  // Anything after the authority names nothing a proxy needs.
  size_t slash = url.find('/');
  if (slash != std::string_view::npos) url = url.substr(0, slash);

  util::Authority authority;
  if (util::split_authority(url, authority) != util::AuthorityFault::none) return false;
  if (authority.has_userinfo) {
    const std::string_view userinfo = authority.userinfo;
    size_t colon = userinfo.find(':');
    std::string user, password;
    WipeOnExit wipe_user(user), wipe_password(password);
    // A decoded ':' in the user would move the split of the Basic credentials.
    if (!percent_decode(userinfo.substr(0, colon), user) || has_control(user) ||
        user.find(':') != std::string::npos ||
        !store_text(r.proxy_user, std::size(r.proxy_user), user))
      return false;
    if (colon != std::string_view::npos &&
        (!percent_decode(userinfo.substr(colon + 1), password) || has_control(password) ||
         !store_text(r.proxy_password, std::size(r.proxy_password), password)))
      return false;
  }
  const std::string_view host = authority.host;
  if (!valid_host_text(host) || host.find('@') != std::string_view::npos) return false;
  if (!store_text(r.proxy_host, std::size(r.proxy_host), host)) return false;
  r.proxy_port = authority.has_port ? authority.port : kDefaultPort;
  r.enabled = 1;
  return true;
}

Load load_environment(Settings& out) {
  for (const char* name : {"http_proxy", "HTTP_PROXY"}) {
    const char* value = pf::env(name);
    if (value == nullptr || *value == 0) continue;
    if (parse_proxy_url(value, out)) {
      t_origin = {1, std::string("environment variable ") + name};
      return Load::loaded;
    }
    fail(name, 0, "expected http://[user:password@]host[:port]");
    return Load::failed;
  }
  return Load::missing;
}

int get_proxy_info(proxy_settings* settings) {
  t_origin.state = 0;
  t_origin.text = "none";
  Settings found;
  Load result = Load::missing;
  for (const std::string& path : candidate_files()) {
    result = load_file(path, found);
    if (result == Load::loaded) t_origin = {1, path};
    if (result != Load::missing) break;
  }
  if (result == Load::missing) result = load_environment(found);
  if (result != Load::loaded) {
    std::memset(settings, 0, sizeof *settings);
    return 0;
  }
  std::memcpy(settings, &found.record, sizeof *settings);
  return 1;
}

}  // namespace
}  // namespace zul::util

extern "C" ZULUTIL_API int cfg_get_proxy_info(proxy_settings* settings) {
  if (settings == nullptr) return 0;
  return zul::boundary::guarded_with([&] { return zul::util::get_proxy_info(settings); },
                                     [&](zul::boundary::Thrown) {
                                       std::memset(settings, 0, sizeof *settings);  // no settings
                                       return 0;
                                     });
}

extern "C" ZULUTIL_API int cfg_get_proxy_origin(char* text, int size) {
  const zul::util::Origin& o = zul::util::t_origin;
  if (text != nullptr && size > 0) {
    size_t n = o.text.size() < size_t(size) ? o.text.size() : size_t(size) - 1;
    std::memcpy(text, o.text.data(), n);
    text[n] = 0;
  }
  return o.state;
}
