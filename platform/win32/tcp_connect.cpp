// Outbound TCP connections with Winsock: every address of the name in
// turn, each with a bounded non-blocking connect.  socket() makes
// overlapped sockets, on which the receive and send time-outs work.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <utility>

#include "platform/win32/win32.h"

namespace zul::platform {
namespace {

struct AddrinfoFree {
  void operator()(ADDRINFOW* list) const { ::FreeAddrInfoW(list); }
};
using AddrinfoList = std::unique_ptr<ADDRINFOW, AddrinfoFree>;

// Closes the socket unless it is handed on.
class Socket {
 public:
  explicit Socket(SOCKET s) : s_(s) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
  }
  SOCKET get() const { return s_; }
  SOCKET release() { return std::exchange(s_, INVALID_SOCKET); }

 private:
  SOCKET s_;
};

bool set_blocking(SOCKET s, bool blocking) {
  u_long non_blocking = blocking ? 0 : 1;
  return ::ioctlsocket(s, FIONBIO, &non_blocking) == 0;
}

// Waits until the non-blocking connect on S completes, at most TIMEOUT.
bool finish_connect(SOCKET s, std::chrono::milliseconds timeout) {
  WSAPOLLFD p{};
  p.fd = s;
  p.events = POLLWRNORM;
  const int ms = int(std::min<int64_t>(timeout.count(), 1 << 30));
  if (::WSAPoll(&p, 1, ms) <= 0) return false;
  int error = 0;
  int len = sizeof error;
  return (p.revents & (POLLERR | POLLHUP)) == 0 &&
         ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len) == 0 &&
         error == 0;
}

// One attempt at one address: a blocking, connected socket or -1.
int connect_one(const ADDRINFOW& ai, std::chrono::milliseconds timeout) {
  Socket s(::WSASocketW(ai.ai_family, ai.ai_socktype, ai.ai_protocol, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (s.get() == INVALID_SOCKET || !set_blocking(s.get(), false)) return -1;
  if (::connect(s.get(), ai.ai_addr, int(ai.ai_addrlen)) != 0) {
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return -1;
    if (!finish_connect(s.get(), timeout)) return -1;
  }
  if (!set_blocking(s.get(), true)) return -1;
  // Heads and package headers are small writes that must not wait for acks.
  BOOL one = TRUE;
  ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  // Socket handles fit 32 bits (the system keeps them so for 32-bit code).
  return int(s.release());
}

}  // namespace

int tcp_connect(const std::string& host, int port, std::chrono::milliseconds timeout) {
  if (host.empty() || port < 1 || port > 65535) return -1;
  start_sockets();
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  ADDRINFOW* found = nullptr;
  wchar_t service[8];
  std::swprintf(service, 8, L"%d", port);
  if (::GetAddrInfoW(win32::wide(host).c_str(), service, &hints, &found) != 0) return -1;
  AddrinfoList list(found);
  for (const ADDRINFOW* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    int s = connect_one(*ai, timeout);
    if (s >= 0) return s;
  }
  return -1;
}

}  // namespace zul::platform
