// Time limits of outbound connections against peers that answer slowly or
// not at all: each exchange ends within its limit plus a second, fails as
// specified and says why.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zul.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "package_bytes.h"
#include "platform/platform.h"
#include "scripted_server.h"
#include "support/process_stats.h"
#include "support/test_support.h"

namespace {

using namespace zul::test;
using Clock = std::chrono::steady_clock;

struct Ended {
  int result = 0;
  int reason = 0;
  std::string text;
  double seconds = 0;
};

// Beyond the limit itself: a second, more under valgrind, which slows the
// client's own work.
double slack() { return under_valgrind() ? 3.0 : 1.0; }

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One ZUL_send_n_recv under LIMITS, with ATTACHMENT bytes attached and,
// when SMALL_SEND, a small send buffer so that a peer that stops reading
// stops the send at once.
Ended exchange(uint16_t port, const KT_limits& limits, size_t attachment = 0, bool small_send = false) {
  Ended e;
  TempDir dir;
  ZUL_request request;
  ZUL_init_request_for_sending(&request, "get", "2.0");
  if (attachment != 0) {
    write_file("attach.obj", stored_object("DFSA", pattern_bytes(attachment, 3)));
    request.objects = static_cast<ZUL_object_storage*>(std::malloc(sizeof(ZUL_object_storage)));
    ZUL_init_object_storage(&request.objects[0]);
    const std::u16string name = u"attach.obj";
    std::memcpy(request.objects[0].file_name, name.c_str(), (name.size() + 1) * sizeof(char16_t));
    request.object_count = 1;
  }
  ZUL_response response;
  ZUL_init_response(&response);
  const auto start = Clock::now();
  KT_conn conn;
  if (KT_connect_with_limits(u"127.0.0.1", port, &conn, 0, &limits) != 1) {
    ADD_FAILURE() << "no connection";
    ZUL_clear_request(&request);
    return e;
  }
  if (small_send) {
    const int size = 4096;
    setsockopt(conn.sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  ZUL_clear_last_error();
  e.result = ZUL_send_n_recv(&conn, &request, &response);
  e.seconds = since(start);
  char text[256];
  e.reason = ZUL_last_error(text, sizeof text);
  e.text = text;
  ZUL_clear_response(&response);
  ZUL_clear_request(&request);
  KT_close(&conn);
  return e;
}

struct PeerCase {
  const char* name;
  Script script;
  int rcvbuf;
  KT_limits limits;
  size_t attachment;
  int result, reason;
  double limit_seconds;
};

const Bytes kHead = to_bytes("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");

// The server's last pause outlasts the client's limit; each case runs as a
// test of its own, so that they run side by side.
const PeerCase kPeerCases[] = {
    {"AcceptsAndNeverAnswers", {read_request(), pause(1500)}, 0, {0, 1000, 0}, 0, -5,
     ZUL_E_STALLED, 1.0},
    {"TricklesAByteASecond", {read_request(), trickle(kHead, 1000)}, 0, {0, 2000, 3000}, 0, -5,
     ZUL_E_DEADLINE, 3.0},
    {"StopsReadingA4MiBRequestStall", {read_some(1000), pause(1500)}, 4096, {0, 1000, 0},
     4u << 20, -1, ZUL_E_STALLED, 1.0},
    {"StopsReadingA4MiBRequestDeadline", {read_some(1000), pause(2000)}, 4096, {0, 10000, 1500},
     4u << 20, -1, ZUL_E_DEADLINE, 1.5},
};

void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

class SlowPeer : public testing::TestWithParam<PeerCase> {};

TEST_P(SlowPeer, EndsWithinItsLimitAndSaysWhy) {
  const PeerCase& c = GetParam();
  ScriptedServer server(c.script, c.rcvbuf);
  const Ended e = exchange(server.port(), c.limits, c.attachment, c.rcvbuf != 0);
  EXPECT_EQ(e.result, c.result);
  EXPECT_EQ(e.reason, c.reason) << e.text;
  EXPECT_LT(e.seconds, c.limit_seconds + slack());
  EXPECT_GT(e.seconds, c.limit_seconds - 0.2);
}

INSTANTIATE_TEST_SUITE_P(Deadlines, SlowPeer, testing::ValuesIn(kPeerCases),
                         [](const testing::TestParamInfo<PeerCase>& info) { return info.param.name; });

TEST(Deadlines, DefaultStallTimeOutIsSetOnEveryConnection) {
  Listener listener;
  KT_conn conn;
  ASSERT_EQ(KT_connect(u"127.0.0.1", listener.port, &conn, 5, 0, 0), 1);
  timeval rcv{}, snd{};
  socklen_t len = sizeof rcv;
  ASSERT_EQ(getsockopt(conn.sock, SOL_SOCKET, SO_RCVTIMEO, &rcv, &len), 0);
  len = sizeof snd;
  ASSERT_EQ(getsockopt(conn.sock, SOL_SOCKET, SO_SNDTIMEO, &snd, &len), 0);
  EXPECT_EQ(rcv.tv_sec, 60);
  EXPECT_EQ(snd.tv_sec, 60);
  EXPECT_EQ(KT_set_limits(&conn, 1500, 0), 0);
  len = sizeof rcv;
  ASSERT_EQ(getsockopt(conn.sock, SOL_SOCKET, SO_RCVTIMEO, &rcv, &len), 0);
  EXPECT_EQ(rcv.tv_sec * 1000 + rcv.tv_usec / 1000, 1500);
  EXPECT_EQ(KT_set_limits(&conn, -1, 0), -1);
  EXPECT_EQ(KT_set_limits(nullptr, 0, 0), -1);
  KT_close(&conn);
  EXPECT_EQ(KT_set_limits(&conn, 0, 0), -1);
  const KT_limits negative{-1, 0, 0};
  EXPECT_EQ(KT_connect_with_limits(u"127.0.0.1", listener.port, &conn, 0, &negative), -1);
  EXPECT_EQ(conn.sock, -1);
}

// A deadline that runs out in the middle of an object's payload cuts the
// stream as a closed connection would: -5, and the object file keeps its
// header and the whole 16384-byte blocks written out before the cut, so
// that the download can be resumed from it.
TEST(Deadlines, DeadlineInMidObjectLeavesTheFileAsForACutStream) {
  TempDir dir;
  const Bytes content = pattern_bytes(100000, 5);
  const Bytes body = package({command_object("ZULR", "Protocol=2.0|Response=ok\r\n\r\n"),
                              stored_object("DFSA", content)});
  const Bytes head = to_bytes("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  // Everything up to 40000 payload bytes of the second object: two whole
  // blocks and part of a third.
  const size_t file_object_at = body.size() - (128 + content.size());
  const size_t sent = file_object_at + 128 + 40000;
  ScriptedServer server({read_request(), send(concat({head, Bytes(body.begin(), body.begin() + long(sent))})),
                         pause(3000)});
  const KT_limits limits{0, 10000, 1500};
  KT_conn conn;
  ASSERT_EQ(KT_connect_with_limits(u"127.0.0.1", server.port(), &conn, 0, &limits), 1);
  ZUL_request request;
  ZUL_init_request_for_sending(&request, "get", "2.0");
  ZUL_response response;
  ZUL_init_response(&response);
  const auto start = Clock::now();
  EXPECT_EQ(ZUL_send_n_recv(&conn, &request, &response), -5);
  EXPECT_LT(since(start), 1.5 + slack());
  EXPECT_EQ(ZUL_last_error(nullptr, 0), ZUL_E_DEADLINE);
  ZUL_clear_response(&response);
  ZUL_clear_request(&request);
  KT_close(&conn);
  const std::vector<std::string> files = list_files("obj_");
  ASSERT_EQ(files.size(), 1u);
  const Bytes kept = read_file(files[0]);
  ASSERT_EQ(kept.size(), 128u + 2 * 16384);
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), body.begin() + long(file_object_at)));
}

// A deadline set on an open connection bounds the next exchange on it.
TEST(Deadlines, SetOnAnOpenConnection) {
  ScriptedServer server({read_request(), pause(1500)});
  KT_conn conn;
  ASSERT_EQ(KT_connect(u"127.0.0.1", server.port(), &conn, 5, 0, 0), 1);
  ASSERT_EQ(KT_set_limits(&conn, 0, 1000), 0);
  ZUL_request request;
  ZUL_init_request_for_sending(&request, "get", "2.0");
  ZUL_response response;
  ZUL_init_response(&response);
  TempDir dir;
  const auto start = Clock::now();
  EXPECT_EQ(ZUL_send_n_recv(&conn, &request, &response), -5);
  EXPECT_LT(since(start), 1.0 + slack());
  EXPECT_EQ(ZUL_last_error(nullptr, 0), ZUL_E_DEADLINE);
  // Once passed, the deadline fails every later read at once.
  char byte;
  EXPECT_EQ(KT_read(&conn, &byte, 1), -1);
  EXPECT_EQ(ZUL_last_error(nullptr, 0), ZUL_E_DEADLINE);
  ZUL_clear_response(&response);
  ZUL_clear_request(&request);
  KT_close(&conn);
}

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

TEST(Deadlines, ConnectFailuresSayWhy) {
  SilentNameServer silent;
  ASSERT_NE(silent.port(), 0);
  uint16_t full_port = 0;
  std::vector<int> fillers;
  const int full = full_listener(full_port, fillers);
  ASSERT_GE(full, 0);
  const uint16_t closed_port = free_port();
  struct Case {
    const char* name;
    std::u16string host;
    uint16_t port;
    KT_limits limits;
    int reason;
    double limit_seconds;
    bool silent_resolver = false;
  };
  // A lookup that never answers is cut at the connect time-out, or at the
  // deadline when that comes first, like an address that never answers.
  const Case cases[] = {
      {"name never answers", u"never-answers.zul-test", 80, {1500, 0, 0}, ZUL_E_CONNECT_TIMEOUT, 1.5,
       true},
      {"name never answers, deadline first", u"never-answers.zul-test", 80, {5000, 0, 1000},
       ZUL_E_DEADLINE, 1.0, true},
      {"backlog full", u"127.0.0.1", full_port, {1000, 0, 0}, ZUL_E_CONNECT_TIMEOUT, 1.0},
      {"backlog full, deadline first", u"127.0.0.1", full_port, {5000, 0, 1000}, ZUL_E_DEADLINE, 1.0},
      {"nobody listening", u"127.0.0.1", closed_port, {1000, 0, 0}, ZUL_E_REFUSED, 1.0},
      {"no such name", u"no-such-host.invalid", 80, {1000, 0, 0}, ZUL_E_RESOLVE, 5.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.silent_resolver) ASSERT_TRUE(zul::platform::set_test_name_server("127.0.0.1", silent.port()));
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

// A server that accepts and never starts its side of the TLS handshake holds
// the client no longer than the stall limit.
TEST(Deadlines, SilentTlsServerEndsTheHandshakeAtTheStallLimit) {
  ScriptedServer server({pause(2500)});
  const KT_limits limits{0, 1000, 0};
  KT_tls_options options{};
  options.limits = &limits;
  options.flags = KT_TLS_INSECURE | KT_TLS_NO_PROXY;
  KT_conn conn;
  ZUL_clear_last_error();
  const auto start = Clock::now();
  EXPECT_EQ(KT_connect_tls(u"127.0.0.1", server.port(), &conn, &options), -1);
  const double took = since(start);
  char text[256];
  EXPECT_EQ(ZUL_last_error(text, sizeof text), ZUL_E_STALLED) << text;
  EXPECT_LT(took, 1.0 + slack());
  EXPECT_GT(took, 0.8);
  EXPECT_EQ(KT_connected(&conn), 0);
}
