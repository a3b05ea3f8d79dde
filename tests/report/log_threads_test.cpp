// The handler is safe to set and to call from many threads at once, and a
// replaced handler is never called once ZUL_set_log_handler has returned.
#include <gtest/gtest.h>

#include <zul.h>

#include <atomic>
#include <thread>
#include <vector>

#include "report/report.h"

namespace {

struct Counter {
  std::atomic<int> calls{0};
  std::atomic<bool> retired{false};
  std::atomic<int> late{0};
};

void ZUL_CALL count(int, const char*, void* context) {
  auto* c = static_cast<Counter*>(context);
  if (c->retired.load()) c->late.fetch_add(1);
  c->calls.fetch_add(1);
}

TEST(LogThreads, SwitchingWhileEightThreadsLog) {
  constexpr int kThreads = 8, kLines = 2000, kSwitches = 200;
  std::vector<Counter> counters(kSwitches);
  ZUL_set_log_handler(&count, &counters[0]);
  std::atomic<bool> go{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < kThreads; ++t)
    loggers.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kLines; ++i) zul::report::log(ZUL_LOG_ERROR, "line %d\n", i);
    });
  go.store(true);
  for (int s = 1; s < kSwitches; ++s) {
    ZUL_set_log_handler(&count, &counters[s]);
    counters[s - 1].retired.store(true);
  }
  for (auto& t : loggers) t.join();
  ZUL_set_log_handler(nullptr, nullptr);
  int total = 0;
  for (const Counter& c : counters) {
    total += c.calls.load();
    EXPECT_EQ(c.late.load(), 0);
  }
  EXPECT_EQ(total, kThreads * kLines);
}

}  // namespace
