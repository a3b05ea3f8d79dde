/*
 * Opens listening sockets through the platform layer, turning its errno into an exception, and
 * names the peer of a connection in two forms.
 */
#include "sockets.h"

#include <cerrno>
#include <stdexcept>

#include "platform/platform.h"
#include "platform/server_sockets.h"

namespace zul::service {

int listen_on(const ListenAddress& a, int backlog) {
  // An IPv6 address gets brackets to keep its colons apart from the port's: "::1" and 443 give
  // "[::1]:443".
  const std::string where =
      (a.bind.find(':') != std::string::npos ? "[" + a.bind + "]" : a.bind) + ":" + std::to_string(a.port);
  const int fd = platform::sock_listen(a.bind, a.port, backlog, true);
  if (fd >= 0) return fd;
  if (errno == EINVAL) throw std::invalid_argument("--bind '" + a.bind + "' is not a numeric IPv4 or IPv6 address");
  throw std::runtime_error("cannot listen on " + where + ": " + platform::error_text(errno));
}

Peer peer_of(int fd) {
  // A peer that cannot be read keeps these names, so such connections share one "unknown" key.
  Peer p{"unknown", "unknown peer"};
  std::string address;
  int port = 0;
  bool ipv6 = false;
  if (!platform::sock_peer(fd, address, port, ipv6)) return p;
  p.address = address;
  p.text = (ipv6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
  return p;
}

}  // namespace zul::service
