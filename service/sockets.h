// The socket calls of the service's front (Linux): listening sockets shared
// by the loops through SO_REUSEPORT, accepting, peers.
#pragma once

#include <cstdint>
#include <string>

namespace zul::service {

struct ListenAddress {
  std::string bind;
  int port = 0;
};

// A non-blocking listening socket on ADDRESS with SO_REUSEPORT, so that
// every loop has its own and the kernel spreads connections over them.
// Throws std::runtime_error naming the address; std::invalid_argument for
// an address that is not numeric.
int listen_on(const ListenAddress& address, int backlog);
// The port a socket is bound to.
uint16_t bound_port(int fd);
// accept4 with SOCK_NONBLOCK: the descriptor, or -1 (errno set).
int accept_connection(int listen_fd);

struct Peer {
  std::string address;  // numeric address, the key of per-client limits
  std::string text;     // address and port for the log
};
Peer peer_of(int fd);

// Raises the soft limit of open descriptors to the hard one.
void raise_descriptor_limit();

}  // namespace zul::service
