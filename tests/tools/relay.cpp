/*
 * Carries one connection between a client and a service in a single thread, polling both sockets
 * and counting the answer bytes sent back. That count ends the forwarding, after which the
 * connection is closed or first held silent.
 */
#include "relay.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace zul::test {

void relay_once(const Listener& listener, uint16_t target, size_t cut, bool hold, const RelayEdit& edit) {
  const int client = listener.accept_one(10000);
  if (client < 0) return;
  const int service = connect_loopback(target);
  size_t sent_back = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buf[8192];
  while (service >= 0 && sent_back < cut && std::chrono::steady_clock::now() < deadline) {
    pollfd p[2] = {{client, POLLIN, 0}, {service, POLLIN, 0}};
    if (poll(p, 2, 200) <= 0) continue;
    if (p[0].revents) {
      ssize_t n = read(client, buf, sizeof buf);
      if (n <= 0 || send(service, buf, size_t(n), MSG_NOSIGNAL) != n) break;
    }
    if (p[1].revents) {
      // Never reads past the cut: with cut 20000 and 16384 bytes already returned, it asks for
      // 3616, not 8192.
      ssize_t n = read(service, buf, std::min(sizeof buf, cut - sent_back));
      if (n > 0 && edit) edit(buf, size_t(n), sent_back);
      if (n <= 0 || send(client, buf, size_t(n), MSG_NOSIGNAL) != n) break;
      sent_back += size_t(n);
    }
  }
  // Shares the deadline of the forwarding loop. What the client still sends is dropped; reading
  // serves to notice its close.
  while (hold && std::chrono::steady_clock::now() < deadline) {
    pollfd p{client, POLLIN, 0};
    if (poll(&p, 1, 200) > 0 && read(client, buf, sizeof buf) <= 0) break;
  }
  if (service >= 0) close(service);
  close(client);
}

}  // namespace zul::test
