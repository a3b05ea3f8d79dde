// Time limits of open connections, kept beside the records: the stall
// time-out lives on the socket itself, the deadline in a table by socket.
#ifndef ZUL_TRANSPORT_CONN_LIMITS_H
#define ZUL_TRANSPORT_CONN_LIMITS_H

#include <chrono>
#include <optional>

namespace zul::transport {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kDefaultStall{60000};
constexpr std::chrono::milliseconds kDefaultConnect{30000};

// Gives SOCK the stall time-out STALL and, when set, the deadline; a
// previous entry for the same socket number is replaced.  False when the
// socket refuses the time-outs.
bool set_limits(int sock, std::chrono::milliseconds stall, std::optional<Clock::time_point> deadline);

// Forgets SOCK's limits (before it is closed).
void forget_limits(int sock);

// Before a transfer: false (ZUL_E_DEADLINE recorded) when SOCK's deadline
// has passed; otherwise its socket time-outs are narrowed to the time left.
bool before_transfer(int sock);
// After a failed transfer with ERROR (errno): records why when it ran out
// of time.
void after_failure(int sock, int error);
// After a send on SOCK that began at STARTED took only part of its bytes:
// when it waited out the socket's time-out, the stall is already spent, so
// the next transfer on SOCK from this thread fails at once instead of
// waiting a second time.
void after_partial_send(int sock, Clock::time_point started);

}  // namespace zul::transport

#endif
