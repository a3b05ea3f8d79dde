// The socket calls of a service on Windows: no SO_REUSEPORT (the loops
// share one listening socket through duplicates), WSAAccept-free accept
// with the mode set by ioctlsocket, duplicates by WSADuplicateSocketW.
#include "platform/server_sockets.h"

#include <cerrno>

#include "platform/win32/win32.h"

namespace zul::platform {

namespace {

int fail_with_wsa() {
  errno = win32::errno_of_wsa(::WSAGetLastError());
  return -1;
}

}  // namespace

bool sock_can_share_port() { return false; }

int sock_listen(const std::string& address, int port, int backlog, bool) {
  start_sockets();
  addrinfoW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfoW* found = nullptr;
  if (port < 0 || port > 65535 ||
      ::GetAddrInfoW(win32::wide(address).c_str(), std::to_wstring(port).c_str(), &hints, &found) != 0 || !found) {
    errno = EINVAL;
    return -1;
  }
  // Overlapped, so that the time-outs of the connections it accepts work.
  SOCKET s = ::WSASocketW(found->ai_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    ::FreeAddrInfoW(found);
    return fail_with_wsa();
  }
  // No SO_REUSEADDR: on Windows it lets another program take the port
  // over.  SO_EXCLUSIVEADDRUSE keeps it ours.
  BOOL on = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  u_long non_blocking = 1;
  const bool ok = ::bind(s, found->ai_addr, int(found->ai_addrlen)) == 0 && ::listen(s, backlog) == 0 &&
                  ::ioctlsocket(s, FIONBIO, &non_blocking) == 0;
  const int error = ::WSAGetLastError();
  ::FreeAddrInfoW(found);
  if (!ok) {
    ::closesocket(s);
    errno = win32::errno_of_wsa(error);
    return -1;
  }
  return int(s);
}

uint16_t sock_bound_port(int sock) {
  sockaddr_storage addr{};
  int len = sizeof addr;
  if (::getsockname(SOCKET(sock), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                                    : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

int sock_accept(int listen_sock) {
  SOCKET s = ::accept(SOCKET(listen_sock), nullptr, nullptr);
  if (s == INVALID_SOCKET) return fail_with_wsa();
  // An accepted socket takes the listening one's properties (overlapped,
  // non-blocking); not inherited by programs started later.
  ::SetHandleInformation(HANDLE(s), HANDLE_FLAG_INHERIT, 0);
  u_long non_blocking = 1;
  ::ioctlsocket(s, FIONBIO, &non_blocking);
  BOOL on = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  return int(s);
}

bool sock_peer(int sock, std::string& address, int& port, bool& ipv6) {
  sockaddr_storage addr{};
  int len = sizeof addr;
  if (::getpeername(SOCKET(sock), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
  wchar_t host[INET6_ADDRSTRLEN] = L"?";
  if (addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    ::InetNtopW(AF_INET, &a->sin_addr, host, INET6_ADDRSTRLEN);
    port = ntohs(a->sin_port);
    ipv6 = false;
  } else if (addr.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    ::InetNtopW(AF_INET6, &a->sin6_addr, host, INET6_ADDRSTRLEN);
    port = ntohs(a->sin6_port);
    ipv6 = true;
  } else {
    return false;
  }
  address = win32::narrow(host);
  return true;
}

void sock_set_blocking(int sock, bool blocking) {
  u_long non_blocking = blocking ? 0 : 1;
  ::ioctlsocket(SOCKET(sock), FIONBIO, &non_blocking);
}

ssize_t sock_peek(int sock, void* buf, size_t n) {
  // The sockets peeked at are non-blocking (there is no MSG_DONTWAIT).
  const int r = ::recv(SOCKET(sock), static_cast<char*>(buf), int(n > 65536 ? 65536 : n), MSG_PEEK);
  return r < 0 ? fail_with_wsa() : r;
}

int sock_duplicate(int sock) {
  WSAPROTOCOL_INFOW info{};
  if (::WSADuplicateSocketW(SOCKET(sock), ::GetCurrentProcessId(), &info) != 0) return fail_with_wsa();
  SOCKET s = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? fail_with_wsa() : int(s);
}

bool address_bytes(const std::string& text, bool ipv6, uint8_t (&bytes)[16]) {
  return ::InetPtonW(ipv6 ? AF_INET6 : AF_INET, win32::wide(text).c_str(), bytes) == 1;
}

std::string address_text(const uint8_t* bytes, bool ipv6) {
  wchar_t text[INET6_ADDRSTRLEN] = {};
  ::InetNtopW(ipv6 ? AF_INET6 : AF_INET, const_cast<uint8_t*>(bytes), text, INET6_ADDRSTRLEN);
  return win32::narrow(text);
}

void raise_descriptor_limit() {}  // sockets are handles, without a per-process soft limit

}  // namespace zul::platform
