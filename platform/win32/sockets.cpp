// Winsock start-up, addresses and time-outs (DWORD milliseconds; they work
// only on overlapped sockets, which socket() makes).
#include <climits>
#include <mutex>

#include "platform/win32/win32.h"

namespace zul::platform {

void start_sockets() {
  // Once per process; Winsock counts start-ups and is never stopped here,
  // as other code of the process may hold sockets.
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

bool sock_local_address(int sock) {
  sockaddr_storage addr{};
  int len = sizeof addr;
  return sock >= 0 && ::getsockname(SOCKET(sock), reinterpret_cast<sockaddr*>(&addr), &len) == 0;
}

bool sock_has_timeouts(int sock) {
  DWORD rcv = 0, snd = 0;
  int len = sizeof rcv;
  if (::getsockopt(SOCKET(sock), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&rcv), &len) != 0)
    return false;
  len = sizeof snd;
  if (::getsockopt(SOCKET(sock), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<char*>(&snd), &len) != 0)
    return false;
  return rcv != 0 && snd != 0;
}

bool sock_set_timeouts(int sock, std::chrono::milliseconds timeout) {
  // 0 (or less) clears the time-out, as on other systems.
  const DWORD ms = timeout.count() <= 0 ? 0 : timeout.count() > INT_MAX ? DWORD(INT_MAX) : DWORD(timeout.count());
  const char* value = reinterpret_cast<const char*>(&ms);
  return ::setsockopt(SOCKET(sock), SOL_SOCKET, SO_RCVTIMEO, value, sizeof ms) == 0 &&
         ::setsockopt(SOCKET(sock), SOL_SOCKET, SO_SNDTIMEO, value, sizeof ms) == 0;
}

bool sock_readable_now(int sock) {
  WSAPOLLFD p{};
  p.fd = SOCKET(sock);
  p.events = POLLRDNORM;
  return sock >= 0 && ::WSAPoll(&p, 1, 0) == 1;
}

void sock_interrupt(int sock) {
  if (sock >= 0) ::shutdown(SOCKET(sock), SD_BOTH);
}

}  // namespace zul::platform
