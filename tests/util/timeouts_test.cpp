// Socket time-outs on a real loopback connection.
#include <errno.h>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/test_support.h"
#include "zulutil.h"

namespace {

// The order of the members matters, since they are initialised as declared: the listener must have
// its port before the client connects, and the client must have connected before accept_one takes
// the other end.
struct Pair {
  zul::test::Listener listener;
  int client = zul::test::connect_loopback(listener.port);
  int server = listener.accept_one();
  ~Pair() {
    zul::test::close_socket(client);
    zul::test::close_socket(server);
  }
};

// The receive and the send time-out of FD in whole seconds; they must agree.
long seconds_of(int fd) {
  long receive_ms = -1, send_ms = -1;
  EXPECT_TRUE(zul::test::sock_timeouts_ms(fd, receive_ms, send_ms));
  EXPECT_EQ(receive_ms, send_ms);
  return receive_ms / 1000;
}

TEST(SockTimeout, DefaultAndExplicitTimeOutsAreSet) {
  Pair p;
  ASSERT_GE(p.server, 0);
  ASSERT_EQ(seconds_of(p.server), 0);  // blocking for ever before
  EXPECT_EQ(set_sock_timeout(p.server, -1), 0);
  EXPECT_EQ(seconds_of(p.server), 60);
  EXPECT_EQ(set_sock_timeout(p.server, 7), 0);
  EXPECT_EQ(seconds_of(p.server), 7);
}

TEST(SockTimeout, SilentPeerNoLongerHoldsAReceive) {
  Pair p;
  ASSERT_GE(p.server, 0);
  ASSERT_EQ(set_sock_timeout(p.server, 1), 0);
  char byte;
  // Cleared so that the check below sees the error of this receive and not one left by an earlier
  // call.
  errno = 0;
  EXPECT_EQ(zul::platform::sock_recv(p.server, &byte, 1), -1);
  EXPECT_TRUE(zul::platform::sock_timed_out(errno)) << errno;
}

TEST(SockTimeout, RefusesWhatWouldDisableOrIsNoSocket) {
  Pair p;
  ASSERT_GE(p.server, 0);
  // A value that is neither 0 nor the default of 60, so a refused call that still changed
  // something would show.
  ASSERT_EQ(set_sock_timeout(p.server, 5), 0);
  for (int seconds : {0, -2, -60}) {
    SCOPED_TRACE(seconds);
    EXPECT_EQ(set_sock_timeout(p.server, seconds), -1);
    EXPECT_EQ(seconds_of(p.server), 5);  // left as it was
  }
  // -1 seconds is accepted for a socket, so here only the descriptor can be the reason for the
  // refusal. The pipe below is an open descriptor that is no socket.
  EXPECT_EQ(set_sock_timeout(-1, -1), -1);
  int pipe_fds[2];
  ASSERT_TRUE(zul::test::make_pipe(pipe_fds));
  EXPECT_EQ(set_sock_timeout(pipe_fds[0], -1), -1);
  zul::platform::close_fd(pipe_fds[0]);
  zul::platform::close_fd(pipe_fds[1]);
}

}  // namespace
