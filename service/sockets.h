// The listening side of the service's front: one listening socket per loop
// where the system spreads connections over sockets sharing a port, and
// the peer of a connection as the log and the per-client limits name it.
#pragma once

#include <cstdint>
#include <string>

namespace zul::service {

struct ListenAddress {
  std::string bind;
  int port = 0;
};

// A non-blocking listening socket on ADDRESS, sharing its port with the
// other loops' where the system can.  Throws std::runtime_error naming the
// address; std::invalid_argument for an address that is not numeric.
int listen_on(const ListenAddress& address, int backlog);

struct Peer {
  std::string address;  // numeric address, the key of per-client limits
  std::string text;     // address and port for the log
};
Peer peer_of(int fd);

}  // namespace zul::service
