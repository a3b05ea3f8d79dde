// Socket time-outs on a real loopback connection.
#include <errno.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "zulutil.h"

namespace {

struct Pair {
  zul::test::Listener listener;
  int client = zul::test::connect_loopback(listener.port);
  int server = listener.accept_one();
  ~Pair() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
};

long seconds_of(int fd, int option) {
  timeval tv{};
  socklen_t len = sizeof tv;
  EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, option, &tv, &len), 0);
  return long(tv.tv_sec);
}

TEST(SockTimeout, DefaultAndExplicitTimeOutsAreSet) {
  Pair p;
  ASSERT_GE(p.server, 0);
  ASSERT_EQ(seconds_of(p.server, SO_RCVTIMEO), 0);  // blocking for ever before
  EXPECT_EQ(set_sock_timeout(p.server, -1), 0);
  EXPECT_EQ(seconds_of(p.server, SO_RCVTIMEO), 60);
  EXPECT_EQ(seconds_of(p.server, SO_SNDTIMEO), 60);
  EXPECT_EQ(set_sock_timeout(p.server, 7), 0);
  EXPECT_EQ(seconds_of(p.server, SO_RCVTIMEO), 7);
  EXPECT_EQ(seconds_of(p.server, SO_SNDTIMEO), 7);
}

TEST(SockTimeout, SilentPeerNoLongerHoldsAReceive) {
  Pair p;
  ASSERT_GE(p.server, 0);
  ASSERT_EQ(set_sock_timeout(p.server, 1), 0);
  char byte;
  errno = 0;
  EXPECT_EQ(::recv(p.server, &byte, 1, 0), -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
}

TEST(SockTimeout, RefusesWhatWouldDisableOrIsNoSocket) {
  Pair p;
  ASSERT_GE(p.server, 0);
  ASSERT_EQ(set_sock_timeout(p.server, 5), 0);
  for (int seconds : {0, -2, -60}) {
    SCOPED_TRACE(seconds);
    EXPECT_EQ(set_sock_timeout(p.server, seconds), -1);
    EXPECT_EQ(seconds_of(p.server, SO_RCVTIMEO), 5);  // left as it was
  }
  EXPECT_EQ(set_sock_timeout(-1, -1), -1);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  EXPECT_EQ(set_sock_timeout(pipe_fds[0], -1), -1);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

}  // namespace
