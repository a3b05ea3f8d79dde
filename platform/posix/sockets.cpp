// Socket addresses and time-outs on POSIX systems.
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

#include "platform/platform.h"

namespace zul::platform {

// Small helpers for socket pairs, shutdown, time-outs and readiness that report failure through
// their result. POSIX sockets need no start-up, so this one is empty.
void start_sockets() {}

std::string error_text(int error) { return std::strerror(error); }

bool sock_pair(int (&socks)[2]) {
  return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socks) == 0;
}

// With both false only sending ends: the peer reads the end of the stream and can still answer.
void sock_shutdown(int sock, bool both) { ::shutdown(sock, both ? SHUT_RDWR : SHUT_WR); }

bool sock_local_address(int sock) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  return sock >= 0 && ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
}

bool sock_has_timeouts(int sock) {
  timeval rcv{}, snd{};
  socklen_t len = sizeof rcv;
  if (::getsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &rcv, &len) != 0) return false;
  len = sizeof snd;
  if (::getsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &snd, &len) != 0) return false;
  // A zero timeval means no time-out, so both directions must have a non-zero one.
  return (rcv.tv_sec != 0 || rcv.tv_usec != 0) && (snd.tv_sec != 0 || snd.tv_usec != 0);
}

bool sock_set_timeouts(int sock, std::chrono::milliseconds timeout) {
  timeval tv{};
  if (timeout.count() > 0) {
    tv.tv_sec = time_t(timeout.count() / 1000);
    // 1500 ms becomes 1 s and 500000 µs. Zero or a negative time-out leaves tv at zero, which
    // removes the limits.
    tv.tv_usec = suseconds_t(timeout.count() % 1000 * 1000);
  }
  return ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
         ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

bool sock_readable_now(int sock) {
  pollfd p{sock, POLLIN, 0};
  // The zero time-out makes poll return at once. End of stream or a pending error also counts as
  // readable, so true does not promise data.
  return sock >= 0 && ::poll(&p, 1, 0) == 1;
}

void sock_interrupt(int sock) {
  // shutdown is async-signal-safe; close would free the number for reuse
  // while the interrupted call may still hold it.
  if (sock >= 0) ::shutdown(sock, SHUT_RDWR);
}

}  // namespace zul::platform
