// A blocking system call that has no time-out of its own (a name lookup)
// run on a thread of its own, so that the caller waits for it only until a
// deadline.  A call that overruns is abandoned, not stopped: it finishes on
// its thread later, which then discards its result.
#ifndef ZUL_PLATFORM_CALL_WITHIN_H
#define ZUL_PLATFORM_CALL_WITHIN_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/platform.h"

namespace zul::platform {

// Calls still running after their caller gave up on them.  Each holds a
// thread until the system gives up itself; past this many, new calls are
// refused at once rather than pile up behind a resolver that never answers.
inline constexpr int kMaxAbandonedCalls = 32;
inline std::atomic<int> g_abandoned_calls{0};

enum class CallEnd { done, timed_out, not_started };

// Runs WORK() -> Result on a new thread and waits until DEADLINE.  done
// with OUT set to the result; timed_out when the deadline came first (the
// result, when it comes, is given to DISCARD on the call's own thread);
// not_started when no thread could be made or too many calls are abandoned.
template <class Result, class Work, class Discard>
CallEnd call_within(Work work, Discard discard, std::chrono::steady_clock::time_point deadline,
                    Result& out) {
  struct Shared {
    std::mutex lock;
    std::condition_variable done_signal;
    bool done = false;
    bool abandoned = false;
    std::optional<Result> result;
  };
  if (g_abandoned_calls.load(std::memory_order_relaxed) >= kMaxAbandonedCalls)
    return CallEnd::not_started;
  std::shared_ptr<Shared> shared;
  try {
    shared = std::make_shared<Shared>();
    // The thread may outlive its caller and, on Windows, the library that
    // the caller called: it holds that library until it ends.
    const bool started =
        start_detached_thread([shared, work = std::move(work), discard = std::move(discard)]() mutable {
          Result r = work();
          std::unique_lock<std::mutex> hold(shared->lock);
          if (shared->abandoned) {
            hold.unlock();
            discard(r);
            g_abandoned_calls.fetch_sub(1, std::memory_order_relaxed);
            return;
          }
          shared->result.emplace(std::move(r));
          shared->done = true;
          shared->done_signal.notify_one();
        });
    if (!started) return CallEnd::not_started;
  } catch (...) {  // no memory
    return CallEnd::not_started;
  }
  std::unique_lock<std::mutex> hold(shared->lock);
  if (!shared->done_signal.wait_until(hold, deadline, [&] { return shared->done; })) {
    shared->abandoned = true;
    g_abandoned_calls.fetch_add(1, std::memory_order_relaxed);
    return CallEnd::timed_out;
  }
  out = std::move(*shared->result);
  return CallEnd::done;
}

}  // namespace zul::platform

#endif
