// Outbound TCP connections with Winsock: the name resolved within the
// connect time-out, then every address in turn, each with a bounded
// non-blocking connect.  socket() makes
// overlapped sockets, on which the receive and send time-outs work.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <utility>

#include "platform/call_within.h"
#include "platform/win32/win32.h"

namespace zul::platform {
namespace {

struct AddrinfoFree {
  void operator()(ADDRINFOW* list) const { ::FreeAddrInfoW(list); }
};
using AddrinfoList = std::unique_ptr<ADDRINFOW, AddrinfoFree>;

struct Lookup {
  int rc = WSANO_RECOVERY;
  ADDRINFOW* list = nullptr;
};

// Resolves HOST by DEADLINE.  A numeric address needs no lookup; a name is
// looked up on a thread of its own, since GetAddrInfoW has no time-out of
// its own, and the thread is abandoned when it overruns.
ConnectOutcome resolve(const std::wstring& host, int port,
                       std::chrono::steady_clock::time_point deadline, AddrinfoList& list) {
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
  wchar_t service_text[8];
  std::swprintf(service_text, 8, L"%d", port);
  const std::wstring service = service_text;
  ADDRINFOW* found = nullptr;
  if (::GetAddrInfoW(host.c_str(), service.c_str(), &hints, &found) == 0) {
    list.reset(found);
    return ConnectOutcome::connected;
  }
  hints.ai_flags = AI_NUMERICSERV;
  Lookup l;
  const CallEnd end = call_within(
      [host, service, hints] {
        Lookup r;
        r.rc = ::GetAddrInfoW(host.c_str(), service.c_str(), &hints, &r.list);
        if (r.rc != 0) r.list = nullptr;
        return r;
      },
      [](Lookup& late) {
        if (late.list != nullptr) ::FreeAddrInfoW(late.list);
      },
      deadline, l);
  if (end == CallEnd::timed_out) return ConnectOutcome::resolve_timed_out;
  if (end == CallEnd::not_started || l.rc != 0) return ConnectOutcome::resolve;
  list.reset(l.list);
  return ConnectOutcome::connected;
}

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

ConnectOutcome outcome_of_wsa(int error) {
  switch (error) {
    case WSAECONNREFUSED: return ConnectOutcome::refused;
    case WSAETIMEDOUT: return ConnectOutcome::timed_out;
    default: return ConnectOutcome::failed;
  }
}

// Waits until the non-blocking connect on S completes, at most until DEADLINE.
ConnectOutcome finish_connect(SOCKET s, std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return ConnectOutcome::timed_out;
  WSAPOLLFD p{};
  p.fd = s;
  p.events = POLLWRNORM;
  const int ms = int(std::min<int64_t>(left.count(), 1 << 30));
  const int r = ::WSAPoll(&p, 1, ms);
  if (r == 0) return ConnectOutcome::timed_out;
  if (r < 0) return ConnectOutcome::failed;
  int error = 0;
  int len = sizeof error;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len) != 0)
    return ConnectOutcome::failed;
  if (error != 0) return outcome_of_wsa(error);
  return (p.revents & (POLLERR | POLLHUP)) == 0 ? ConnectOutcome::connected
                                                 : ConnectOutcome::failed;
}

void numeric_address(const ADDRINFOW& ai, char (&out)[48]) {
  wchar_t host[48];
  if (::GetNameInfoW(ai.ai_addr, socklen_t(ai.ai_addrlen), host, 48, nullptr, 0,
                     NI_NUMERICHOST) != 0)
    host[0] = 0;
  size_t i = 0;
  for (; host[i] != 0 && i + 1 < sizeof out; ++i) out[i] = char(host[i]);  // digits, dots, colons
  out[i] = 0;
  if (i == 0) std::snprintf(out, sizeof out, "?");
}

// One attempt at one address: a blocking, connected socket or -1.
int connect_one(const ADDRINFOW& ai, std::chrono::steady_clock::time_point deadline,
                ConnectOutcome& outcome) {
  outcome = ConnectOutcome::failed;
  Socket s(::WSASocketW(ai.ai_family, ai.ai_socktype, ai.ai_protocol, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (s.get() == INVALID_SOCKET || !set_blocking(s.get(), false)) return -1;
  if (::connect(s.get(), ai.ai_addr, int(ai.ai_addrlen)) != 0) {
    const int error = ::WSAGetLastError();
    if (error != WSAEWOULDBLOCK) {
      outcome = outcome_of_wsa(error);
      return -1;
    }
    outcome = finish_connect(s.get(), deadline);
    if (outcome != ConnectOutcome::connected) return -1;
  }
  outcome = ConnectOutcome::failed;
  if (!set_blocking(s.get(), true)) return -1;
  // Heads and package headers are small writes that must not wait for acks.
  BOOL one = TRUE;
  ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  outcome = ConnectOutcome::connected;
  // Socket handles fit 32 bits (the system keeps them so for 32-bit code).
  return int(s.release());
}

}  // namespace

int tcp_connect(const std::string& host, int port, std::chrono::milliseconds timeout,
                ConnectTrace* trace) {
  ConnectTrace local;
  ConnectTrace& t = trace != nullptr ? *trace : local;
  t = ConnectTrace{};
  if (host.empty() || port < 1 || port > 65535) return -1;
  // Every address shares one deadline, so a name with many addresses is
  // bounded as a whole.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  start_sockets();
  AddrinfoList list;
  const ConnectOutcome resolved = resolve(win32::wide(host), port, deadline, list);
  if (resolved != ConnectOutcome::connected) {
    t.outcome = resolved;
    return -1;
  }
  for (const ADDRINFOW* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    char address[48];
    numeric_address(*ai, address);
    ConnectOutcome outcome;
    int s = connect_one(*ai, deadline, outcome);
    t.add(address, outcome);
    if (s >= 0) return s;
    if (outcome == ConnectOutcome::timed_out) break;  // the time is spent
  }
  return -1;
}

// Winsock keeps no per-thread resolver state that a test could point
// elsewhere.
bool set_test_name_server(const char*, int) { return false; }

}  // namespace zul::platform
