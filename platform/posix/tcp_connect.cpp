// Outbound TCP connections on POSIX systems: the name resolved within the
// connect time-out, then every address in turn, each with a bounded
// non-blocking connect.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <resolv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include "platform/call_within.h"
#include "platform/platform.h"

namespace zul::platform {
namespace {

struct AddrinfoFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddrinfoList = std::unique_ptr<addrinfo, AddrinfoFree>;

// The name server that tests put in place of the system's, if any.
std::mutex g_test_server_lock;
bool g_test_server_set = false;
sockaddr_in g_test_server{};

struct Lookup {
  int rc = EAI_FAIL;
  addrinfo* list = nullptr;
};

// getaddrinfo on the calling thread, asking the tests' name server when
// one is set (the resolver state is per thread, so only this thread's
// lookups are redirected).
Lookup lookup(const std::string& host, const std::string& service, const addrinfo& hints) {
  Lookup l;
  bool redirect;
  sockaddr_in server;
  {
    std::lock_guard<std::mutex> hold(g_test_server_lock);
    redirect = g_test_server_set;
    server = g_test_server;
  }
  if (redirect && res_init() == 0) {
    _res.nscount = 1;
    _res.nsaddr_list[0] = server;
    _res.options |= RES_NORELOAD;  // keep the server above when the system's file changes
    // One try of 3 s, past the tests' connect budgets: a lookup a test
    // abandons still ends soon after.
    _res.retrans = 3;
    _res.retry = 1;
  }
  l.rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &l.list);
  if (l.rc != 0) l.list = nullptr;
  return l;
}

// Resolves HOST by DEADLINE.  A numeric address needs no lookup; a name is
// looked up on a thread of its own, since getaddrinfo has no time-out of
// its own and may wait far longer than the connect time-out.
ConnectOutcome resolve(const std::string& host, int port,
                       std::chrono::steady_clock::time_point deadline, AddrinfoList& list) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
  const std::string service = std::to_string(port);
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) == 0) {
    list.reset(found);
    return ConnectOutcome::connected;
  }
  hints.ai_flags = AI_NUMERICSERV;
  Lookup l;
  const CallEnd end = call_within(
      [host, service, hints] { return lookup(host, service, hints); },
      [](Lookup& late) {
        if (late.list != nullptr) ::freeaddrinfo(late.list);
      },
      deadline, l);
  if (end == CallEnd::timed_out) return ConnectOutcome::resolve_timed_out;
  if (end == CallEnd::not_started || l.rc != 0) return ConnectOutcome::resolve;
  list.reset(l.list);
  return ConnectOutcome::connected;
}

bool set_blocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  flags = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

// Waits until the non-blocking connect on FD completes, at most until
// DEADLINE.
ConnectOutcome finish_connect(int fd, std::chrono::steady_clock::time_point deadline) {
  using clock = std::chrono::steady_clock;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) return ConnectOutcome::timed_out;
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, int(std::min<int64_t>(left.count(), 1 << 30)));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return ConnectOutcome::timed_out;
    if (r < 0) return ConnectOutcome::failed;
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return ConnectOutcome::failed;
    return error == 0 ? ConnectOutcome::connected : connect_outcome_of(error);
  }
}

void numeric_address(const addrinfo& ai, char (&out)[48]) {
  if (::getnameinfo(ai.ai_addr, ai.ai_addrlen, out, sizeof out, nullptr, 0, NI_NUMERICHOST) != 0)
    std::snprintf(out, sizeof out, "?");
}

// One attempt at one address: a blocking, connected socket or -1.
int connect_one(const addrinfo& ai, std::chrono::steady_clock::time_point deadline,
                ConnectOutcome& outcome) {
  outcome = ConnectOutcome::failed;
  Fd fd(::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol));
  if (!fd.valid()) return -1;
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      outcome = connect_outcome_of(errno);
      return -1;
    }
    outcome = finish_connect(fd.get(), deadline);
    if (outcome != ConnectOutcome::connected) return -1;
  }
  outcome = ConnectOutcome::failed;
  if (!set_blocking(fd.get(), true)) return -1;
  // Heads and package headers are small writes that must not wait for acks.
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  outcome = ConnectOutcome::connected;
  return fd.release();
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
  AddrinfoList list;
  const ConnectOutcome resolved = resolve(host, port, deadline, list);
  if (resolved != ConnectOutcome::connected) {
    t.outcome = resolved;
    return -1;
  }
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    char address[48];
    numeric_address(*ai, address);
    ConnectOutcome outcome;
    int fd = connect_one(*ai, deadline, outcome);
    t.add(address, outcome);
    if (fd >= 0) return fd;
    if (outcome == ConnectOutcome::timed_out) break;  // the time is spent
  }
  return -1;
}

bool set_test_name_server(const char* ipv4, int port) {
  sockaddr_in server{};
  server.sin_family = AF_INET;
  if (ipv4 != nullptr && (port < 1 || port > 65535 || ::inet_pton(AF_INET, ipv4, &server.sin_addr) != 1))
    return false;
  server.sin_port = htons(uint16_t(port));
  std::lock_guard<std::mutex> hold(g_test_server_lock);
  g_test_server_set = ipv4 != nullptr;
  g_test_server = server;
  return true;
}

}  // namespace zul::platform
