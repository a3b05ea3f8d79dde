// Time limits of outbound connections against peers that answer slowly or
// not at all: each exchange ends within its limit plus a second, fails as
// specified and says why.
#include <gtest/gtest.h>
#include <zul.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "package_bytes.h"
#include "scripted_server.h"
#include "support/test_support.h"
#include "time_limits.h"

namespace {

using namespace zul::test;
struct Ended {
  int result = 0;
  int reason = 0;
  std::string text;
  double seconds = 0;
};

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
  if (small_send) set_send_buffer(conn.sock, 4096);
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
  long receive_ms = 0, send_ms = 0;
  ASSERT_TRUE(sock_timeouts_ms(conn.sock, receive_ms, send_ms));
  EXPECT_EQ(receive_ms, 60000);
  EXPECT_EQ(send_ms, 60000);
  EXPECT_EQ(KT_set_limits(&conn, 1500, 0), 0);
  ASSERT_TRUE(sock_timeouts_ms(conn.sock, receive_ms, send_ms));
  EXPECT_EQ(receive_ms, 1500);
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

TEST(Deadlines, ConnectFailuresSayWhy) {
  const uint16_t closed_port = free_port();
  const ConnectCase cases[] = {
      {"nobody listening", u"127.0.0.1", closed_port, {1000, 0, 0}, ZUL_E_REFUSED, 1.0},
      {"no such name", u"no-such-host.invalid", 80, {1000, 0, 0}, ZUL_E_RESOLVE, 5.0},
  };
  for (const ConnectCase& c : cases) {
    SCOPED_TRACE(c.name);
    KT_conn conn;
    const auto start = Clock::now();
    EXPECT_EQ(KT_connect_with_limits(c.host.c_str(), c.port, &conn, 0, &c.limits), -1);
    EXPECT_LT(since(start), c.limit_seconds + slack());
    char text[256];
    EXPECT_EQ(ZUL_last_error(text, sizeof text), c.reason) << text;
    EXPECT_EQ(conn.sock, -1);
  }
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
