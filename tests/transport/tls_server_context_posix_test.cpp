// The server TLS context where a socket's number can be chosen (POSIX):
// an accepted socket placed under the number of a closed one.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zul.h>

#include <chrono>
#include <string>
#include <thread>

#include "tls_server_fixture.h"

using namespace zul::test;

namespace {

// An outbound connection with a deadline whose socket was closed without
// KT_close leaves its limits behind under the socket's number.  A socket
// accepted later under the same number starts afresh: the old deadline,
// long passed, must not fail its handshake or its transfers.
TEST_F(TlsServerContext, AcceptedSocketDoesNotInheritStaleLimits) {
  Listener outbound;
  const KT_limits limits{0, 0, 300};
  KT_conn old;
  ASSERT_EQ(1, KT_connect_with_limits(u"127.0.0.1", outbound.port, &old, 0, &limits));
  const int number = old.sock;
  close(old.sock);  // the caller dropped the record without KT_close
  SSL_CTX* context = make_context();
  ASSERT_NE(nullptr, context);
  Listener listener;
  std::string answer;
  std::thread client_thread([&] {
    TlsClient client(listener.port, tls_material().path("client.crt"), tls_material().path("client.key"),
                     tls_material().path("ca.crt"));
    if (client.handshake() && client.write_all("ping")) answer = client.read_exactly(4);
  });
  int fd = listener.accept_one(10000);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(number, dup2(fd, number));  // the old connection's socket number
  close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // past the old deadline
  KT_conn conn;
  ASSERT_EQ(1, KT_accept_with_context(context, number, &conn)) << last_reason();
  KT_server_context_free(context);
  EXPECT_EQ("ping", read_four(conn)) << last_reason();
  EXPECT_EQ(4, KT_write(&conn, "pong", 4)) << last_reason();
  KT_close(&conn);
  client_thread.join();
  EXPECT_EQ("pong", answer);
}

}  // namespace
