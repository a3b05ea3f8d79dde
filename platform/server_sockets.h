// The socket calls of a service: listening sockets, accepting, the peer's
// address, blocking modes, peeking and duplicates.  Sockets are the
// platform's socket numbers, as everywhere in platform/.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace zul::platform {

// True where several listening sockets may share one address and port and
// the system spreads connections over them (Linux: SO_REUSEPORT); where it
// is false (Windows), one listening socket serves every loop.
bool sock_can_share_port();
// A non-blocking, not inherited listening socket on the numeric IPv4 or
// IPv6 ADDRESS and PORT (0: any free port), shared with others when
// SHARE_PORT and the system can.  The socket, or -1 with errno (EINVAL for
// an address that is not numeric).
int sock_listen(const std::string& address, int port, int backlog, bool share_port);
// The port a socket is bound to (0 when it cannot be had).
uint16_t sock_bound_port(int sock);
// One waiting connection, non-blocking, not inherited, with TCP_NODELAY:
// the socket, or -1 with errno (EAGAIN: none waits).
int sock_accept(int listen_sock);
// The peer's numeric address and port; false when it cannot be had.
bool sock_peer(int sock, std::string& address, int& port, bool& ipv6);
void sock_set_blocking(int sock, bool blocking);
// Bytes that wait in SOCK's receive queue, left there; never waits.  The
// count, 0 at the end of the stream, or -1 with errno (EAGAIN: none yet).
ssize_t sock_peek(int sock, void* buf, size_t n);
// Another socket number for the same connection, closed on its own.  -1
// with errno.
int sock_duplicate(int sock);
// Numeric addresses and their 4 (IPv4) or 16 (IPv6) bytes, as the system
// writes and reads them: false for a text that is not such an address.
bool address_bytes(const std::string& text, bool ipv6, uint8_t (&bytes)[16]);
std::string address_text(const uint8_t* bytes, bool ipv6);
// Raises the soft limit of open descriptors to the hard one (nothing where
// there is no such limit).
void raise_descriptor_limit();

}  // namespace zul::platform
