// The socket calls of a service on POSIX systems: listening sockets shared
// through SO_REUSEPORT, accept4, non-blocking modes, rlimits.
#include "platform/server_sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace zul::platform {

// Creates listening sockets, accepts connections from them and converts addresses between binary
// and text. Listening and accepted sockets start out non-blocking and close-on-exec, set in the
// creating call itself so that no fork in another thread can slip between; sock_set_blocking
// changes the mode later. This first query tells whether share_port has any effect in sock_listen.
bool sock_can_share_port() {
#ifdef SO_REUSEPORT
  return true;
#else
  return false;
#endif
}

int sock_listen(const std::string& address, int port, int backlog, bool share_port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICHOST accepts only literal addresses, so no name server is asked and a host name ends
  // in EINVAL.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) {
    errno = EINVAL;
    return -1;
  }
  // Frees the list on every return; found stays usable up to the bind below.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> hold(found, &freeaddrinfo);
  int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int one = 1;
  // Must come before bind. It lets a restarted service take its port while old connections linger
  // in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#ifdef SO_REUSEPORT
  if (share_port) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
#else
  (void)share_port;
#endif
  if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, backlog) != 0) {
    // close may overwrite errno, and the caller needs the reason bind or listen failed.
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Tells which port the system chose when sock_listen was given port 0. A result of 0 means
// failure.
uint16_t sock_bound_port(int sock) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                                    : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

int sock_accept(int listen_sock) {
  int fd = ::accept4(listen_sock, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd >= 0) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

// The outputs are written only on success; a peer that is neither IPv4 nor IPv6 gives false.
bool sock_peer(int sock, std::string& address, int& port, bool& ipv6) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
  char host[INET6_ADDRSTRLEN] = "?";
  if (addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    ipv6 = false;
  } else if (addr.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
    ipv6 = true;
  } else {
    return false;
  }
  address = host;
  return true;
}

void sock_set_blocking(int sock, bool blocking) {
  int flags = fcntl(sock, F_GETFL);
  if (flags < 0) return;
  fcntl(sock, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

ssize_t sock_peek(int sock, void* buf, size_t n) {
  ssize_t r;
  // MSG_PEEK leaves the bytes for the next read, and MSG_DONTWAIT keeps even a blocking socket
  // from waiting. Zero means the peer ended its stream; -1 with EAGAIN means nothing is there yet.
  do r = ::recv(sock, buf, n, MSG_PEEK | MSG_DONTWAIT);
  while (r < 0 && errno == EINTR);
  return r;
}

// Both descriptors share one set of status flags, so sock_set_blocking on either affects both. The
// connection stays open until both are closed.
int sock_duplicate(int sock) { return ::fcntl(sock, F_DUPFD_CLOEXEC, 0); }

bool address_bytes(const std::string& text, bool ipv6, uint8_t (&bytes)[16]) {
  // An IPv4 address fills only the first four bytes and leaves the other twelve as they were.
  return inet_pton(ipv6 ? AF_INET6 : AF_INET, text.c_str(), bytes) == 1;
}

std::string address_text(const uint8_t* bytes, bool ipv6) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(ipv6 ? AF_INET6 : AF_INET, bytes, text, sizeof text);
  return text;
}

void raise_descriptor_limit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    // A process may raise its soft limit up to the hard one without privilege: soft 1024 and hard
    // 4096 become 4096 for both.
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

}  // namespace zul::platform
