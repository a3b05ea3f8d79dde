// Outbound connects of the platform layer on Linux and under wine: names
// and addresses resolved within the connect time-out, and the bounded
// call that keeps a lookup without a time-out of its own from holding the
// caller.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/call_within.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace {

namespace pf = zul::platform;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(TcpConnect, AddressesAndLoopbackNamesConnectAndSayWhatWasTried) {
  zul::test::Listener listener;
  const uint16_t closed = zul::test::free_port();
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    pf::ConnectTrace trace;
    const int sock = pf::tcp_connect(host, listener.port, 5s, &trace);
    ASSERT_GE(sock, 0);
    const int peer = listener.accept_one();
    ASSERT_GE(peer, 0);
    EXPECT_EQ(zul::test::send_some(sock, "ping", 4), 4);
    char got[4] = {};
    EXPECT_EQ(zul::test::recv_some(peer, got, 4), 4);
    EXPECT_EQ(std::string(got, 4), "ping");
    zul::test::close_socket(peer);
    pf::sock_close(sock);
    EXPECT_EQ(trace.outcome, pf::ConnectOutcome::connected);
    ASSERT_GE(trace.count, 1u);
    EXPECT_STREQ(trace.attempts[trace.count - 1].address, "127.0.0.1");

    // Nobody listening: every address of the name is tried and refused.
    EXPECT_EQ(pf::tcp_connect(host, closed, 5s, &trace), -1);
    EXPECT_EQ(trace.outcome, pf::ConnectOutcome::refused);
    ASSERT_GE(trace.count, 1u);
    for (size_t i = 0; i < trace.count; ++i) EXPECT_EQ(trace.attempts[i].outcome, pf::ConnectOutcome::refused);
  }
  pf::ConnectTrace trace;
  EXPECT_EQ(pf::tcp_connect("no-such-host.invalid", listener.port, 5s, &trace), -1);
  EXPECT_EQ(trace.outcome, pf::ConnectOutcome::resolve);
  EXPECT_EQ(trace.count, 0u);
  EXPECT_EQ(listener.accept_one(0), -1);
}

// A call that does not answer until released, as a lookup of a name server
// that never answers.
struct HeldCall {
  std::mutex lock;
  std::condition_variable signal;
  bool released = false;
  std::atomic<int> discarded{-1};
  void release() {
    std::lock_guard<std::mutex> hold(lock);
    released = true;
    signal.notify_all();
  }
};

TEST(CallWithin, ACallThatDoesNotAnswerIsLeftAtItsDeadline) {
  auto held = std::make_shared<HeldCall>();
  const int abandoned_before = pf::g_abandoned_calls.load();
  int out = 0;
  const auto start = Clock::now();
  const pf::CallEnd end = pf::call_within(
      [held] {
        std::unique_lock<std::mutex> hold(held->lock);
        held->signal.wait_for(hold, 20s, [&] { return held->released; });
        return 42;
      },
      [held](int& late) { held->discarded = late; }, start + 300ms, out);
  const auto took = Clock::now() - start;
  EXPECT_EQ(end, pf::CallEnd::timed_out);
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 2s);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(pf::g_abandoned_calls.load(), abandoned_before + 1);

  // Once it answers, its result goes to the discard on its own thread and
  // it no longer counts as abandoned.
  held->release();
  for (int i = 0; i < 500 && held->discarded.load() < 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(held->discarded.load(), 42);
  for (int i = 0; i < 500 && pf::g_abandoned_calls.load() != abandoned_before; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pf::g_abandoned_calls.load(), abandoned_before);

  // A call that answers in time gives its result.
  EXPECT_EQ(pf::call_within([] { return 7; }, [](int&) { ADD_FAILURE(); }, Clock::now() + 5s, out),
            pf::CallEnd::done);
  EXPECT_EQ(out, 7);
}

}  // namespace
