#include "transport/conn_limits.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <unordered_map>

#include "platform/platform.h"
#include "report/report.h"

namespace zul::transport {
namespace {

using std::chrono::milliseconds;

struct Entry {
  milliseconds stall;
  std::optional<Clock::time_point> deadline;
  milliseconds applied;  // the time-out the socket has now
};

std::mutex g_lock;
std::unordered_map<int, Entry> g_table;

// The socket whose last send on this thread waited out its time-out.
thread_local int t_stalled_sock = -1;

Entry entry_of(int sock) {
  std::lock_guard<std::mutex> hold(g_lock);
  auto it = g_table.find(sock);
  return it != g_table.end() ? it->second : Entry{kDefaultStall, std::nullopt, kDefaultStall};
}

long long ms_of(milliseconds m) { return static_cast<long long>(m.count()); }

}  // namespace

bool set_limits(int sock, milliseconds stall, std::optional<Clock::time_point> deadline) {
  if (!platform::sock_set_timeouts(sock, stall)) {
    report::fail(ZUL_E_CONNECT, "the socket refused its time-outs");
    return false;
  }
  try {
    std::lock_guard<std::mutex> hold(g_lock);
    // The defaults need no entry, so a plain connect allocates nothing here.
    if (stall == kDefaultStall && !deadline)
      g_table.erase(sock);
    else
      g_table[sock] = Entry{stall, deadline, stall};
  } catch (...) {
    report::fail(ZUL_E_NO_MEMORY, nullptr);
    return false;
  }
  return true;
}

void forget_limits(int sock) {
  if (sock < 0) return;
  std::lock_guard<std::mutex> hold(g_lock);
  g_table.erase(sock);
}

bool before_transfer(int sock) {
  if (t_stalled_sock >= 0) {
    const bool stalled = t_stalled_sock == sock;
    t_stalled_sock = -1;
    if (stalled) {
      after_failure(sock, ETIMEDOUT);
      return false;
    }
  }
  Entry e;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    auto it = g_table.find(sock);
    if (it == g_table.end() || !it->second.deadline) return true;
    e = it->second;
  }
  const auto left = std::chrono::ceil<milliseconds>(*e.deadline - Clock::now());
  if (left.count() <= 0) {
    report::fail(ZUL_E_DEADLINE, "the exchange did not finish within its deadline");
    return false;
  }
  // The socket waits no longer than the stall time-out nor past the deadline.
  const milliseconds wait = std::min(e.stall, left);
  if (wait != e.applied) {
    platform::sock_set_timeouts(sock, wait);
    std::lock_guard<std::mutex> hold(g_lock);
    auto it = g_table.find(sock);
    if (it != g_table.end()) it->second.applied = wait;
  }
  return true;
}

void after_failure(int sock, int error) {
  if (!platform::sock_timed_out(error)) return;
  const Entry e = entry_of(sock);
  // The socket's time-out was narrowed to the deadline when that came first.
  if (e.deadline && e.applied < e.stall) {
    report::fail(ZUL_E_DEADLINE, "the exchange did not finish within its deadline");
    return;
  }
  report::fail(ZUL_E_STALLED, "no byte moved for %lld ms", ms_of(e.stall));
}

void after_partial_send(int sock, Clock::time_point started) {
  const Entry e = entry_of(sock);
  // A little slack for the clock's and the kernel's rounding.
  if (Clock::now() - started >= e.applied - std::chrono::milliseconds(20)) t_stalled_sock = sock;
}

}  // namespace zul::transport
