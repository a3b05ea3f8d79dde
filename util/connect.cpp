// TCP connects: directly to a target, or to the HTTP forward proxy that
// carries the caller's requests on to it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "boundary/c_boundary.h"
#include "platform/platform.h"
#include "zulutil.h"

namespace zul::util {
namespace {

namespace pf = zul::platform;

constexpr std::chrono::milliseconds kDefaultConnect{30000};
// Where the proxy fields lie relative to the description handed in.
constexpr size_t kHostInDescription = 528 - ZULUTIL_PROXY_DESCRIPTION_OFFSET;
constexpr size_t kPortInDescription = 784 - ZULUTIL_PROXY_DESCRIPTION_OFFSET;
constexpr size_t kHostUnits = 128;

// What the calling thread's last connect met (sock_connect_outcome).
struct LastConnect {
  int result = 0;
  char host[256] = {};
  int port = 0;
  pf::ConnectTrace trace;
};
thread_local LastConnect t_last;

int result_of(pf::ConnectOutcome outcome) {
  switch (outcome) {
    case pf::ConnectOutcome::connected: return 0;
    case pf::ConnectOutcome::resolve: return ZULUTIL_CONNECT_RESOLVE;
    case pf::ConnectOutcome::refused: return ZULUTIL_CONNECT_REFUSED;
    case pf::ConnectOutcome::timed_out:
    case pf::ConnectOutcome::resolve_timed_out: return ZULUTIL_CONNECT_TIMEOUT;
    case pf::ConnectOutcome::failed: break;
  }
  return ZULUTIL_CONNECT_FAILED;
}

const char* outcome_text(pf::ConnectOutcome outcome) {
  switch (outcome) {
    case pf::ConnectOutcome::connected: return "connected";
    case pf::ConnectOutcome::resolve: return "does not resolve";
    case pf::ConnectOutcome::refused: return "refused";
    case pf::ConnectOutcome::timed_out: return "timed out";
    case pf::ConnectOutcome::resolve_timed_out: return "name lookup timed out";
    case pf::ConnectOutcome::failed: break;
  }
  return "failed";
}

int connect_host(const std::string& host, int port, std::chrono::milliseconds timeout) {
  t_last.result = ZULUTIL_CONNECT_FAILED;
  std::snprintf(t_last.host, sizeof t_last.host, "%s", host.c_str());
  t_last.port = port;
  t_last.trace = pf::ConnectTrace{};
  if (host.empty() || port < 1 || port > 65535) return -1;
  if (timeout.count() <= 0) timeout = kDefaultConnect;
  int fd = pf::tcp_connect(host, port, timeout, &t_last.trace);
  t_last.result = fd >= 0 ? 0 : result_of(t_last.trace.outcome);
  return fd;
}

// One line per address tried, or one for the name when none was reached,
// into TEXT of SIZE bytes (SIZE > 0), cut to fit.
void describe_last(char* text, size_t size) {
  const LastConnect& l = t_last;
  size_t used = 0;
  text[0] = 0;
  auto line = [&](const char* what, pf::ConnectOutcome outcome) {
    if (used >= size) return;
    int n = std::snprintf(text + used, size - used, "%s port %d: %s\n", what, l.port,
                          outcome_text(outcome));
    if (n > 0) used = std::min(size - 1, used + size_t(n));
  };
  if (l.trace.count == 0) line(l.host, l.trace.outcome);
  for (size_t i = 0; i < l.trace.count; ++i)
    line(l.trace.attempts[i].address, l.trace.attempts[i].outcome);
}

// A time-out in whole seconds, as the original connect functions take it.
std::chrono::milliseconds of_seconds(int seconds) {
  return std::chrono::milliseconds(seconds > 0 ? int64_t(seconds) * 1000 : 0);
}

int connect_via_proxy(const void* proxy, const zul_char16* host, int port,
                      std::chrono::milliseconds timeout) {
  if (proxy == nullptr || host == nullptr || port < 1 || port > 65535) return -1;
  // The description is a byte image of the settings record from its
  // description field on; copy the two fields out rather than cast.
  const auto* base = static_cast<const unsigned char*>(proxy);
  zul_char16 proxy_host[kHostUnits];
  uint16_t proxy_port = 0;
  std::memcpy(proxy_host, base + kHostInDescription, sizeof proxy_host);
  std::memcpy(&proxy_port, base + kPortInDescription, sizeof proxy_port);
  proxy_host[kHostUnits - 1] = 0;
  return connect_host(pf::to_utf8(pf::u16(proxy_host)), proxy_port, timeout);
}

}  // namespace
}  // namespace zul::util

extern "C" ZULUTIL_API int sock_connect_s(const zul_char16* host, int port, int option_a,
                                          int /*option_b: reserved*/) {
  if (host == nullptr) return -1;
  using namespace zul;
  return boundary::guarded(
      -1, [&] {
        return util::connect_host(platform::to_utf8(platform::u16(host)), port, util::of_seconds(option_a));
      });
}

extern "C" ZULUTIL_API int sock_connect_ms(const zul_char16* host, int port, int timeout_ms) {
  if (host == nullptr) return -1;
  using namespace zul;
  return boundary::guarded(-1, [&] {
    return util::connect_host(platform::to_utf8(platform::u16(host)), port,
                              std::chrono::milliseconds(timeout_ms));
  });
}

extern "C" ZULUTIL_API int ConnectViaProxy_ms(const void* proxy, const zul_char16* host, int port,
                                              int timeout_ms) {
  return zul::boundary::guarded(-1, [&] {
    return zul::util::connect_via_proxy(proxy, host, port, std::chrono::milliseconds(timeout_ms));
  });
}

extern "C" ZULUTIL_API int ConnectViaProxy_s(const void* proxy, const zul_char16* host, int port,
                                             int option_a, int /*zero*/,
                                             int /*option_b: reserved*/) {
  return zul::boundary::guarded(
      -1, [&] { return zul::util::connect_via_proxy(proxy, host, port, zul::util::of_seconds(option_a)); });
}

extern "C" ZULUTIL_API int sock_connect_outcome(char* text, int size) {
  if (text != nullptr && size > 0) zul::util::describe_last(text, size_t(size));
  return zul::util::t_last.result;
}
