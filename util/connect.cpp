// TCP connects: directly to a target, or to the HTTP forward proxy that
// carries the caller's requests on to it.
#include <chrono>
#include <cstring>
#include <string>

#include "boundary/c_boundary.h"
#include "platform/platform.h"
#include "zulutil.h"

namespace zul::util {
namespace {

namespace pf = zul::platform;

constexpr int kDefaultConnectSeconds = 30;
// Where the proxy fields lie relative to the description handed in.
constexpr size_t kHostInDescription = 528 - ZULUTIL_PROXY_DESCRIPTION_OFFSET;
constexpr size_t kPortInDescription = 784 - ZULUTIL_PROXY_DESCRIPTION_OFFSET;
constexpr size_t kHostUnits = 128;

int connect_host(const std::string& host, int port, int seconds) {
  if (host.empty() || port < 1 || port > 65535) return -1;
  const std::chrono::milliseconds timeout(int64_t(seconds > 0 ? seconds : kDefaultConnectSeconds) *
                                          1000);
  return pf::tcp_connect(host, port, timeout);
}

int connect_via_proxy(const void* proxy, const zul_char16* host, int port, int seconds) {
  if (proxy == nullptr || host == nullptr || port < 1 || port > 65535) return -1;
  // The description is a byte image of the settings record from its
  // description field on; copy the two fields out rather than cast.
  const auto* base = static_cast<const unsigned char*>(proxy);
  zul_char16 proxy_host[kHostUnits];
  uint16_t proxy_port = 0;
  std::memcpy(proxy_host, base + kHostInDescription, sizeof proxy_host);
  std::memcpy(&proxy_port, base + kPortInDescription, sizeof proxy_port);
  proxy_host[kHostUnits - 1] = 0;
  return connect_host(pf::to_utf8(pf::u16(proxy_host)), proxy_port, seconds);
}

}  // namespace
}  // namespace zul::util

extern "C" ZULUTIL_API int sock_connect_s(const zul_char16* host, int port, int option_a,
                                          int /*option_b: reserved*/) {
  if (host == nullptr) return -1;
  using namespace zul;
  return boundary::guarded(
      -1, [&] { return util::connect_host(platform::to_utf8(platform::u16(host)), port, option_a); });
}

extern "C" ZULUTIL_API int ConnectViaProxy_s(const void* proxy, const zul_char16* host, int port,
                                             int option_a, int /*zero*/,
                                             int /*option_b: reserved*/) {
  return zul::boundary::guarded(
      -1, [&] { return zul::util::connect_via_proxy(proxy, host, port, option_a); });
}
