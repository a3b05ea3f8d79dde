// The poller on every system: level-triggered readiness of sockets, the
// peer's end of the stream, removal, and a wake-up from another thread
// that ends a wait at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/poller.h"

namespace zul::test {
namespace {

using platform::PollEvent;
using Clock = std::chrono::steady_clock;

struct Pair {
  int socks[2] = {-1, -1};
  Pair() { EXPECT_TRUE(platform::sock_pair(socks)); }
  ~Pair() {
    for (int s : socks)
      if (s >= 0) platform::sock_close(s);
  }
};

// The events a wait of at most TIMEOUT_MS found for SOCK (0: none).
uint32_t events_for(platform::Poller& poller, int sock, int timeout_ms) {
  PollEvent found[8];
  const int n = poller.wait(found, 8, timeout_ms);
  for (int i = 0; i < n; ++i)
    if (found[i].sock == sock) return found[i].events;
  return 0;
}

TEST(Poller, ReadinessIsLevelTriggeredAndEndsWithRemoval) {
  platform::Poller poller;
  Pair pair;
  const int a = pair.socks[0], b = pair.socks[1];
  poller.add(a, platform::kPollIn | platform::kPollPeerClosed);
  EXPECT_EQ(events_for(poller, a, 50), 0u) << "nothing to read yet";

  ASSERT_EQ(platform::sock_send(b, "xy", 2), 2);
  // Level-triggered: readable until the bytes are taken, wait after wait.
  EXPECT_TRUE(events_for(poller, a, 2000) & platform::kPollIn);
  EXPECT_TRUE(events_for(poller, a, 2000) & platform::kPollIn);
  char buf[4];
  ASSERT_EQ(platform::sock_recv(a, buf, sizeof buf), 2);
  EXPECT_EQ(events_for(poller, a, 50), 0u);

  // Asked for room to send instead: a fresh socket has it.
  poller.modify(a, platform::kPollOut);
  EXPECT_TRUE(events_for(poller, a, 2000) & platform::kPollOut);
  poller.modify(a, platform::kPollIn | platform::kPollPeerClosed);

  // The peer's end of the stream makes A readable, and the read gives 0.
  platform::sock_shutdown(b, false);
  const uint32_t ended = events_for(poller, a, 2000);
  EXPECT_TRUE(ended & (platform::kPollIn | platform::kPollPeerClosed | platform::kPollHangUp)) << ended;
  EXPECT_EQ(platform::sock_recv(a, buf, sizeof buf), 0);

  // Removed, the socket is never reported again, though still readable.
  poller.remove(a);
  EXPECT_EQ(events_for(poller, a, 50), 0u);
}

TEST(Poller, ManySocketsAreReportedAndRemovedIndependently) {
  platform::Poller poller;
  constexpr int kPairs = 8;
  Pair pairs[kPairs];
  for (auto& p : pairs) poller.add(p.socks[0], platform::kPollIn);
  // Every other pair gets a byte; then the first of those is removed.
  for (int i = 0; i < kPairs; i += 2) ASSERT_EQ(platform::sock_send(pairs[i].socks[1], "z", 1), 1);
  poller.remove(pairs[0].socks[0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  PollEvent found[16];
  const int n = poller.wait(found, 16, 2000);
  std::vector<int> readable;
  for (int i = 0; i < n; ++i)
    if (found[i].events & platform::kPollIn) readable.push_back(found[i].sock);
  std::sort(readable.begin(), readable.end());
  std::vector<int> expected;
  for (int i = 2; i < kPairs; i += 2) expected.push_back(pairs[i].socks[0]);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(readable, expected);
  // At most MAX events are given.
  EXPECT_EQ(poller.wait(found, 1, 2000), 1);
}

TEST(Poller, AWakeFromAnotherThreadEndsTheWaitAndIsTakenInWhole) {
  platform::Poller poller;
  const auto start = Clock::now();
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int i = 0; i < 100; ++i) poller.wake();  // many wake-ups: one event
  });
  const uint32_t got = events_for(poller, poller.wake_sock(), 10000);
  waker.join();
  EXPECT_TRUE(got & platform::kPollIn);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << "the wake-up did not end the wait";
  poller.consume_wake();
  EXPECT_EQ(events_for(poller, poller.wake_sock(), 50), 0u) << "wake-ups left after consume_wake";
  // Another wake-up after the first was taken in still counts.
  poller.wake();
  EXPECT_TRUE(events_for(poller, poller.wake_sock(), 2000) & platform::kPollIn);
}

}  // namespace
}  // namespace zul::test
