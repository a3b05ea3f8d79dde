// Start-up, the connection record and plain (non-TLS) reads and writes.
#include <gtest/gtest.h>
#include <zul.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "head_fixture.h"
#include "support/guarded_text.h"
#include "peers.h"
#include "transport/connection.h"

using namespace zul::test;

namespace {

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Startup, GreetsOncePerStartAndCleanupWithoutStartIsHarmless) {
  KT_cleanup();
  KT_cleanup();  // not started: nothing happens
  CaptureFd err(2);
  EXPECT_EQ(0, KT_initialize());
  EXPECT_EQ(0, KT_initialize());
  EXPECT_EQ(0, ZUL_initialize());
  EXPECT_EQ("Initializing...\n", err.text());
  ZUL_cleanup();
  EXPECT_EQ(0, ZUL_initialize());  // a new start after clean-up greets again
  EXPECT_EQ("Initializing...\nInitializing...\n", err.text());
  ZUL_cleanup();
}

TEST(Startup, ConcurrentStartsGreetOnce) {
  KT_cleanup();
  CaptureFd err(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([] {
    KT_initialize();
    KT_thread_cleanup();
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(1u, count(err.text(), "Initializing...\n"));
  KT_cleanup();
}

TEST(Connection, EmptyAndMissingRecords) {
  EXPECT_EQ(0, KT_connected(nullptr));
  KT_conn c;
  std::memset(&c, 0x5A, sizeof c);
  zul::transport::make_empty(&c);
  EXPECT_EQ(nullptr, c.tls_context);
  EXPECT_EQ(nullptr, c.tls_connection);
  EXPECT_EQ(-1, c.sock);
  EXPECT_EQ(ZUL_ROAD_NONE, c.road);
  EXPECT_EQ(0, KT_connected(&c));
  EXPECT_EQ(0, KT_pending(&c));
  EXPECT_EQ(0, KT_pending(nullptr));
  EXPECT_EQ(-1, KT_get_local_addr(&c));
  EXPECT_EQ(-1, KT_get_local_addr(nullptr));
  char byte;
  EXPECT_LT(KT_read(&c, &byte, 1), 0);
  EXPECT_LT(KT_write(&c, "x", 1), 0);
  EXPECT_LT(KT_read(nullptr, &byte, 1), 0);
  KT_close(&c);  // empty: nothing happens, twice
  KT_close(&c);
  KT_close(nullptr);
  EXPECT_EQ(-1, c.sock);
}

// Callers allocate the record by its published size; a record that ends
// against an inaccessible page shows that no call writes past it.
TEST(Connection, RecordOfThePublishedSizeIsNeverOverrun) {
  constexpr size_t kPublishedSize = sizeof(void*) == 8 ? 536 : 528;
  GuardedText block(std::string(kPublishedSize, '\x5a'));
  auto* c = reinterpret_cast<KT_conn*>(block.data());
  zul::transport::make_empty(c);
  EXPECT_EQ(-1, KT_connect(nullptr, 80, c, 0, 0, 0));
  EXPECT_EQ(-1, KT_connect(u"127.0.0.1", free_port(), c, 0, 0, 0));
  Listener listener;
  ASSERT_EQ(1, KT_connect(u"127.0.0.1", listener.port, c, 0, 0, 0));
  EXPECT_EQ(ZUL_ROAD_DIRECT, c->road);
  EXPECT_EQ(listener.port, c->port);
  KT_close(c);
  KT_close(c);
  EXPECT_EQ(ZUL_ROAD_NONE, c->road);
}

TEST(Connection, PlainRecordMovesBytesOnTheSocket) {
  SocketPair pair;
  KT_conn c = plain_conn(pair.a);
  EXPECT_EQ(1, KT_connected(&c));
  EXPECT_EQ(0, KT_pending(&c));  // no TLS object
  EXPECT_EQ(1, KT_get_local_addr(&c));

  EXPECT_EQ(5, KT_write(&c, "hello", 5));
  char buf[16] = {};
  EXPECT_EQ(5, recv_some(pair.b, buf, sizeof buf));
  EXPECT_EQ(std::string("hello"), buf);

  ASSERT_EQ(3, send_some(pair.b, "abc", 3));
  std::memset(buf, 0, sizeof buf);
  EXPECT_EQ(2, KT_read(&c, buf, 2));  // at most SIZE bytes per call
  EXPECT_EQ(1, zul::transport::conn_read(&c, buf + 2, 8));
  EXPECT_EQ(std::string("abc"), buf);
  EXPECT_LT(KT_read(&c, buf, -1), 0);
  EXPECT_LT(KT_write(&c, "x", -1), 0);

  KT_close(&c);
  pair.a = -1;  // closed by KT_close
  EXPECT_EQ(-1, c.sock);
  EXPECT_EQ(0, KT_connected(&c));
  EXPECT_EQ(0, recv_some(pair.b, buf, sizeof buf));  // the peer sees the close
}

TEST(Connection, ConnReadMapsCloseAndFailure) {
  SocketPair pair;
  KT_conn c = plain_conn(pair.a);
  pair.close_b();
  char buf[4];
  EXPECT_EQ(ZUL_E_CLOSED, zul::transport::conn_read(&c, buf, sizeof buf));

  KT_conn broken = plain_conn(pair.a);
  broken.sock = 1 << 20;  // not a descriptor: the receive fails
  EXPECT_EQ(ZUL_E_FAIL, zul::transport::conn_read(&broken, buf, sizeof buf));
}

TEST(Connection, WriteToAPeerThatWentAwayFailsWithoutSignal) {
  SocketPair pair;
  KT_conn c = plain_conn(pair.a);
  pair.cut_b();
  EXPECT_LT(KT_write(&c, "x", 1), 0);  // EPIPE or a reset, and the process lives on
}

TEST(Accept, TakesOverTheSocketEvenWithoutARecord) {
  TempDir dir;  // no credentials here either
  SocketPair pair;
  const uint64_t id = socket_identity(pair.a);
  ASSERT_NE(0u, id);
  EXPECT_EQ(-1, KT_accept(pair.a, nullptr));
  EXPECT_NE(id, socket_identity(pair.a));
  pair.a = -1;

  KT_conn c;
  std::memset(&c, 0x5A, sizeof c);
  EXPECT_EQ(-1, KT_accept(-1, &c));
  EXPECT_EQ(nullptr, c.tls_connection);
  EXPECT_EQ(-1, c.sock);
}

}  // namespace
