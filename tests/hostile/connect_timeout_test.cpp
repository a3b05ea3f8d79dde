// Connects that never answer, against the connect budget and the deadline:
// a name server that never answers and a listener whose accept queue is
// full.  POSIX only: Winsock lookups cannot be pointed at a test name
// server, and a Windows listener with a full queue refuses at once.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zul.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/call_within.h"
#include "platform/platform.h"
#include "support/test_support.h"
#include "time_limits.h"

namespace {

using namespace zul::test;

// A listening socket whose accept queue is full drops new connection
// attempts, so the connect can only time out.
int full_listener(uint16_t& port, std::vector<int>& fillers) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 0) != 0) return -1;
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  for (int i = 0; i < 4; ++i) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(c);
  }
  usleep(100000);  // let the handshakes that fit complete
  return fd;
}

// A name server that takes every query and never answers, on loopback.
class SilentNameServer {
 public:
  SilentNameServer() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port_ = ntohs(addr.sin_port);
  }
  ~SilentNameServer() { close(fd_); }
  uint16_t port() const { return port_; }
  // True when at least one query came in.
  bool asked() const {
    char packet[512];
    return recv(fd_, packet, sizeof packet, MSG_DONTWAIT) > 0;
  }

 private:
  int fd_;
  uint16_t port_ = 0;
};

TEST(Deadlines, ConnectsThatNeverAnswerEndAtTheirLimit) {
  SilentNameServer silent;
  ASSERT_NE(silent.port(), 0);
  uint16_t full_port = 0;
  std::vector<int> fillers;
  const int full = full_listener(full_port, fillers);
  ASSERT_GE(full, 0);
  // A lookup that never answers is cut at the connect time-out, or at the
  // deadline when that comes first, like an address that never answers.
  const ConnectCase cases[] = {
      {"name never answers", u"never-answers.zul-test", 80, {1500, 0, 0}, ZUL_E_CONNECT_TIMEOUT, 1.5,
       true},
      {"name never answers, deadline first", u"never-answers.zul-test", 80, {5000, 0, 1000},
       ZUL_E_DEADLINE, 1.0, true},
      {"backlog full", u"127.0.0.1", full_port, {1000, 0, 0}, ZUL_E_CONNECT_TIMEOUT, 1.0},
      {"backlog full, deadline first", u"127.0.0.1", full_port, {5000, 0, 1000}, ZUL_E_DEADLINE, 1.0},
  };
  for (const ConnectCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.silent_resolver) {
      ASSERT_TRUE(zul::platform::set_test_name_server("127.0.0.1", silent.port()));
    }
    KT_conn conn;
    const auto start = Clock::now();
    EXPECT_EQ(KT_connect_with_limits(c.host.c_str(), c.port, &conn, 0, &c.limits), -1);
    const double took = since(start);
    zul::platform::set_test_name_server(nullptr, 0);
    EXPECT_LT(took, c.limit_seconds + slack());
    char text[256];
    EXPECT_EQ(ZUL_last_error(text, sizeof text), c.reason) << text;
    EXPECT_EQ(conn.sock, -1);
    if (c.silent_resolver) {
      EXPECT_GT(took, c.limit_seconds - 0.2);
      EXPECT_NE(std::string(text).find("name lookup timed out"), std::string::npos) << text;
      EXPECT_TRUE(silent.asked());  // the lookup really went out and was left unanswered
    }
  }
  // The lookups left unanswered end on their threads before the test does
  // (their resolver state would otherwise outlive the process's own).
  const auto wait_until = Clock::now() + std::chrono::seconds(20);
  while (zul::platform::g_abandoned_calls.load() > 0 && Clock::now() < wait_until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(zul::platform::g_abandoned_calls.load(), 0);
  // The plain connect counts its time-out over all addresses as well.
  KT_conn conn;
  const auto start = Clock::now();
  EXPECT_EQ(KT_connect(u"127.0.0.1", full_port, &conn, 1, 0, 0), -1);
  EXPECT_LT(since(start), 1.0 + slack());
  EXPECT_EQ(ZUL_last_error(nullptr, 0), ZUL_E_CONNECT_TIMEOUT);
  for (int f : fillers) close(f);
  close(full);
}

}  // namespace
