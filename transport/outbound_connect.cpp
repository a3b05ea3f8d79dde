// KT_connect: the client end of a connection, reached directly, through the
// configured proxy, or through a proxy that discovery finds.
#include <zul.h>
#include <zulutil.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "boundary/c_boundary.h"
#include "platform/platform.h"
#include "transport/conn_limits.h"
#include "transport/connection.h"
#include "transport/proxy_discovery.h"
#include "transport/proxy_settings.h"
#include "report/report.h"
#include "util/utf8_cut.h"
#include "util/wipe.h"

namespace zul::transport {

namespace {

constexpr size_t kHostUnits = sizeof(KT_conn::host) / sizeof(char16_t);             // 256
constexpr size_t kProxyHostUnits = sizeof(proxy_settings::proxy_host) / sizeof(char16_t);  // 128
// The target URL buffer holds "http://" and at most this many bytes of host.
constexpr size_t kTargetHostBytes = 251;
// The discovery result buffer and the size it is announced with.
constexpr int kResultBuffer = 512;
constexpr int kResultSize = kResultBuffer - 1;
constexpr size_t kResultUnits = 510;

bool starts_with(const char16_t* text, std::u16string_view prefix) {
  return std::u16string_view(text).substr(0, prefix.size()) == prefix;
}

// Only A-Z: the result must not depend on the process's locale.
void lower_case(char16_t* text) {
  for (; *text != u'\0'; ++text)
    if (*text >= u'A' && *text <= u'Z') *text = char16_t(*text - u'A' + u'a');
}

// "http://" and the host in the system's 8-bit text, the host cut to 251
// bytes at a character boundary.  No port, no path.  Nothing when the host
// has a character that the 8-bit text lacks.
std::optional<std::string> target_url(const char16_t* host) {
  std::u16string_view units(host, platform::u16_length(host));
  // Characters are dropped from the end until the 8-bit form fits; a host
  // name has at most 255 units, so this ends soon.
  for (size_t i = 0; i <= 4 * kTargetHostBytes && !units.empty(); ++i) {
    std::optional<std::string> name = platform::to_text8(units);
    if (!name) return std::nullopt;
    if (name->size() <= kTargetHostBytes) return "http://" + *name;
    units = units.substr(0, util::utf16_cut(units, units.size() - 1));
  }
  return units.empty() ? std::optional<std::string>("http://") : std::nullopt;
}

// Puts the discovered "host:port" into SETTINGS.  Runs of ':' are one
// separator and leading ones are skipped; the first piece is the host, a
// number at the start of the second the port.  False when no host is left.
bool take_discovered(const char* result, proxy_settings& settings) {
  std::optional<std::u16string> converted = platform::from_text8(result);
  if (!converted) return false;
  std::u16string text = std::move(*converted);
  if (text.size() > kResultUnits) text.resize(kResultUnits);
  std::u16string_view rest(text);
  auto next_piece = [&rest]() {
    size_t start = rest.find_first_not_of(u':');
    if (start == std::u16string_view::npos) {
      rest = {};
      return std::u16string_view();
    }
    rest.remove_prefix(start);
    std::u16string_view piece = rest.substr(0, rest.find(u':'));
    rest.remove_prefix(piece.size());
    return piece;
  };
  std::u16string_view host = next_piece();
  if (host.empty()) return false;
  std::memset(settings.proxy_host, 0, sizeof settings.proxy_host);
  // One unit stays zero so the field is always terminated.
  platform::copy_u16(platform::u16(settings.proxy_host), kProxyHostUnits, host);
  std::u16string_view port_text = next_piece();
  uint32_t port = 0;
  size_t digits = 0;
  for (; digits < port_text.size() && port_text[digits] >= u'0' && port_text[digits] <= u'9'; ++digits) {
    port = port * 10 + uint32_t(port_text[digits] - u'0');
    if (port > 65535) break;
  }
  // A number that is no port keeps the configured one.
  if (digits > 0 && port >= 1 && port <= 65535) settings.proxy_port = uint16_t(port);
  return true;
}

void print_diagnostic(int error, const char* result) {
  report::log(ZUL_LOG_WARNING, "\nWinHTTP LastError = %d\nproxy result=%s\n", error, result);
}

struct Opened {
  int sock = -1;
  int32_t road = ZUL_ROAD_NONE;
};

// A URL for the log: any "user:password@" part is left out.
std::string without_userinfo(std::string url) {
  const size_t start = url.find("://");
  if (start == std::string::npos) return url;
  const size_t end = url.find_first_of("/?#", start + 3);
  const size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
  if (at != std::string::npos && at > start) url.erase(start + 3, at - start - 2);
  return url;
}

// Records why the connect to WHAT failed and logs each address tried.
void report_connect(const std::string& what, int sock, bool deadline_bound) {
  char lines[1024];
  const int outcome = sock_connect_outcome(lines, sizeof lines);
  if (report::enabled(ZUL_LOG_DEBUG)) {
    for (char *line = lines, *end; *line != 0; line = end + 1) {
      end = std::strchr(line, '\n');
      if (end == nullptr) break;
      report::log(ZUL_LOG_DEBUG, "zul: connect %s: %.*s\n", what.c_str(), int(end - line), line);
    }
  }
  if (sock >= 0) return;
  switch (outcome) {
    case ZULUTIL_CONNECT_RESOLVE:
      report::fail(ZUL_E_RESOLVE, "could not resolve %s", what.c_str());
      break;
    case ZULUTIL_CONNECT_REFUSED:
      report::fail(ZUL_E_REFUSED, "%s refused the connection", what.c_str());
      break;
    case ZULUTIL_CONNECT_TIMEOUT: {
      // The last line says what ran out of time: the name lookup or an address.
      std::string_view last(lines);
      if (!last.empty() && last.back() == '\n') last.remove_suffix(1);
      last = last.substr(last.rfind('\n') == std::string_view::npos ? 0 : last.rfind('\n') + 1);
      if (deadline_bound)
        report::fail(ZUL_E_DEADLINE, "connecting to %s did not finish within the deadline (%.*s)",
                     what.c_str(), int(last.size()), last.data());
      else
        report::fail(ZUL_E_CONNECT_TIMEOUT, "connecting to %s timed out (%.*s)", what.c_str(),
                     int(last.size()), last.data());
      break;
    }
    default:
      report::fail(ZUL_E_CONNECT, "could not connect to %s", what.c_str());
      break;
  }
}

std::string host_port(const std::string& host, int port) {
  return host + ":" + std::to_string(port);
}

// How long a connect may take.  The connect functions of the original
// interface take OPTION_A (whole seconds) and OPTION_B through unchanged;
// the limits functions give milliseconds and may add a deadline, which
// proxy discovery counts against too.
struct Budget {
  bool pass_options = false;
  int32_t option_a = 0, option_b = 0;
  std::chrono::milliseconds timeout{0};
  std::optional<Clock::time_point> deadline;

  // The connect time-out left now; false (the reason recorded) when the
  // deadline has passed.  BOUND tells whether the deadline shortened it.
  bool connect_time(std::chrono::milliseconds& left, bool& bound, const std::string& what) const {
    left = timeout;
    bound = false;
    if (!deadline) return true;
    const auto until = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    if (until.count() <= 0) {
      report::fail(ZUL_E_DEADLINE, "connecting to %s did not start within the deadline", what.c_str());
      return false;
    }
    if (until < left) {
      left = until;
      bound = true;
    }
    return true;
  }
};

int clamp_ms(std::chrono::milliseconds ms) { return int(std::min<int64_t>(ms.count(), INT32_MAX)); }

Opened open_socket(const zul_char16* host, int32_t port, int32_t use_proxy, const Budget& budget) {
  const std::string target = host_port(platform::to_utf8(platform::u16(host)), port);
  auto direct = [&]() {
    report::log(ZUL_LOG_DEBUG, "zul: road: direct to %s\n", target.c_str());
    std::chrono::milliseconds left;
    bool bound;
    if (!budget.connect_time(left, bound, target)) return Opened{};
    Opened o{budget.pass_options ? sock_connect_s(host, port, budget.option_a, budget.option_b)
                                 : sock_connect_ms(host, port, clamp_ms(left)),
             ZUL_ROAD_DIRECT};
    report_connect(target, o.sock, bound);
    return o;
  };
  if (use_proxy == 0) return direct();
  proxy_settings settings;
  // The copy holds the proxy password: wiped however this call ends.
  util::WipeOnExit wipe{settings};
  if (!read_proxy_settings(settings)) return direct();
  char16_t* proxy_host = platform::u16(settings.proxy_host);
  proxy_host[kProxyHostUnits - 1] = u'\0';
  lower_case(proxy_host);
  int32_t road = ZUL_ROAD_PROXY;
  if (starts_with(proxy_host, u"http:") || starts_with(proxy_host, u"https:")) {
    const std::optional<std::string> target8 = target_url(platform::u16(host));
    if (!target8) {
      report::log(ZUL_LOG_DEBUG, "zul: the host name cannot be asked of the proxy script\n");
      return direct();
    }
    const std::string& url = *target8;
    if (report::enabled(ZUL_LOG_DEBUG))
      report::log(ZUL_LOG_DEBUG, "zul: proxy script %s for %s\n",
                  without_userinfo(platform::to_utf8(proxy_host)).c_str(), url.c_str());
    char result[kResultBuffer] = {};
    int error = 0;
    int found = discover_proxy(proxy_host, url.c_str(), result, kResultSize, &error, budget.deadline);
    print_diagnostic(error, result);
    report::log(ZUL_LOG_DEBUG, "zul: proxy script answered %d, error %d, proxy \"%s\"\n", found,
                error, result);
    // A failed discovery, or one that names no proxy, goes direct.
    if (found < 0 || !take_discovered(result, settings)) return direct();
    road = ZUL_ROAD_DISCOVERED;
  }
  const std::string proxy = host_port(platform::to_utf8(proxy_host), settings.proxy_port);
  report::log(ZUL_LOG_DEBUG, "zul: road: %s proxy %s to %s\n",
              road == ZUL_ROAD_DISCOVERED ? "discovered" : "configured", proxy.c_str(),
              target.c_str());
  std::chrono::milliseconds left;
  bool bound;
  if (!budget.connect_time(left, bound, "proxy " + proxy)) return Opened{};
  const void* description = reinterpret_cast<const uint8_t*>(&settings) + ZULUTIL_PROXY_DESCRIPTION_OFFSET;
  Opened o{budget.pass_options ? ConnectViaProxy_s(description, host, port, budget.option_a, 0, budget.option_b)
                               : ConnectViaProxy_ms(description, host, port, clamp_ms(left)),
           road};
  report_connect("proxy " + proxy, o.sock, bound);
  return o;
}

// The shared body of both connect functions; the record is empty already.
int connect_into(const zul_char16* host, int32_t port, KT_conn* conn, int32_t use_proxy,
                 const Budget& budget, std::chrono::milliseconds stall) {
  report::clear();
  if (host == nullptr) return ZUL_E_FAIL;
  // Nothing is open when it throws: the socket is the last thing made.
  const Opened opened = boundary::guarded(Opened{}, [&] { return open_socket(host, port, use_proxy, budget); });
  // Only -1 is the connect functions' failure; no other negative value is
  // a socket either.
  if (opened.sock < 0) return ZUL_E_FAIL;
  if (!set_limits(opened.sock, stall, budget.deadline)) {
    platform::sock_close(opened.sock);
    return ZUL_E_FAIL;
  }
  conn->sock = opened.sock;
  platform::copy_u16(platform::u16(conn->host), kHostUnits, platform::u16(host));
  conn->port = uint16_t(port);
  conn->road = opened.road;
  return 1;
}

}  // namespace

}  // namespace zul::transport

extern "C" ZUL_API int KT_connect(const zul_char16* host, int32_t port, KT_conn* conn,
                                  int32_t option_a,
                                  int32_t use_proxy, int32_t option_b) {
  using namespace zul::transport;
  if (conn == nullptr) return ZUL_E_FAIL;
  make_empty(conn);
  Budget budget;
  budget.pass_options = true;
  budget.option_a = option_a;
  budget.option_b = option_b;
  return connect_into(host, port, conn, use_proxy, budget, kDefaultStall);
}

extern "C" ZUL_API int KT_connect_with_limits(const zul_char16* host, int32_t port, KT_conn* conn,
                                              int32_t use_proxy, const KT_limits* limits) {
  using namespace zul::transport;
  using std::chrono::milliseconds;
  if (conn == nullptr) return ZUL_E_FAIL;
  make_empty(conn);
  const KT_limits none{0, 0, 0};
  const KT_limits& l = limits != nullptr ? *limits : none;
  if (l.connect_timeout_ms < 0 || l.stall_timeout_ms < 0 || l.deadline_ms < 0) return ZUL_E_FAIL;
  // The deadline starts here: discovery and connecting count against it.
  Budget budget;
  budget.timeout = l.connect_timeout_ms > 0 ? milliseconds(l.connect_timeout_ms) : kDefaultConnect;
  if (l.deadline_ms > 0) budget.deadline = Clock::now() + milliseconds(l.deadline_ms);
  return connect_into(host, port, conn, use_proxy, budget,
                      l.stall_timeout_ms > 0 ? milliseconds(l.stall_timeout_ms) : kDefaultStall);
}

extern "C" ZUL_API int KT_set_limits(KT_conn* conn, int32_t stall_timeout_ms, int32_t deadline_ms) {
  using namespace zul::transport;
  using std::chrono::milliseconds;
  if (conn == nullptr || conn->sock < 0 || stall_timeout_ms < 0 || deadline_ms < 0) return ZUL_E_FAIL;
  std::optional<Clock::time_point> deadline;
  if (deadline_ms > 0) deadline = Clock::now() + milliseconds(deadline_ms);
  return zul::boundary::guarded(ZUL_E_FAIL, [&] {
    return set_limits(conn->sock, stall_timeout_ms > 0 ? milliseconds(stall_timeout_ms) : kDefaultStall,
                      deadline)
               ? 0
               : ZUL_E_FAIL;
  });
}
