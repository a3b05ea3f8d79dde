// Winsock start-up, addresses and time-outs (DWORD milliseconds; they work
// only on overlapped sockets, which socket() makes).
#include <cerrno>
#include <climits>
#include <cstring>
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

std::string error_text(int error) {
  struct Text {
    int error;
    const char* text;
  };
  static constexpr Text kTexts[] = {
      {EADDRINUSE, "Address already in use"},       {EADDRNOTAVAIL, "Cannot assign requested address"},
      {ECONNREFUSED, "Connection refused"},         {ECONNRESET, "Connection reset by peer"},
      {ECONNABORTED, "Connection aborted"},         {ENOTCONN, "Transport endpoint is not connected"},
      {ETIMEDOUT, "Connection timed out"},          {ENETDOWN, "Network is down"},
      {ENETUNREACH, "Network is unreachable"},      {EHOSTUNREACH, "No route to host"},
      {EINPROGRESS, "Operation now in progress"},   {ENOBUFS, "No buffer space available"},
      {EMSGSIZE, "Message too long"},               {ELOOP, "Too many levels of symbolic links"},
  };
  for (const Text& t : kTexts)
    if (t.error == error) return t.text;
  return std::strerror(error);
}

bool sock_pair(int (&socks)[2]) {
  // No socket pairs here: a listener on the loopback address, one connect
  // and one accept, the listener closed at once.
  start_sockets();
  SOCKET listener = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                 WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (listener == INVALID_SOCKET) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  SOCKET a = INVALID_SOCKET, b = INVALID_SOCKET;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && ::listen(listener, 1) == 0) {
    a = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                     WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (a != INVALID_SOCKET && ::connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
      b = ::accept(listener, nullptr, nullptr);
    // Another program may have connected first: the pair is only ours
    // when the accepted peer is our own end.
    sockaddr_in mine{}, peer{};
    int mine_len = sizeof mine, peer_len = sizeof peer;
    if (b != INVALID_SOCKET &&
        (::getsockname(a, reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0 ||
         ::getpeername(b, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 || mine.sin_port != peer.sin_port)) {
      ::closesocket(b);
      b = INVALID_SOCKET;
      ::WSASetLastError(WSAECONNREFUSED);
    }
  }
  int error = ::WSAGetLastError();
  ::closesocket(listener);
  if (b == INVALID_SOCKET) {
    if (a != INVALID_SOCKET) ::closesocket(a);
    errno = win32::errno_of_wsa(error);
    return false;
  }
  socks[0] = int(a);
  socks[1] = int(b);
  return true;
}

void sock_shutdown(int sock, bool both) { ::shutdown(SOCKET(sock), both ? SD_BOTH : SD_SEND); }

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
