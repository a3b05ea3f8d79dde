// Direct and proxy connects against listeners on 127.0.0.1.
#include <errno.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/test_support.h"
#include "zulutil.h"

namespace {

using zul::test::Listener;

// Closes a socket at the end of a test, whatever happens.
struct Closer {
  int fd;
  ~Closer() { zul::test::close_socket(fd); }
};

// Bytes sent on FROM arrive at TO.
void expect_carries(int from, int to, const std::string& text) {
  ASSERT_EQ(zul::test::send_some(from, text.data(), text.size()), long(text.size()));
  std::string got;
  char buf[256];
  while (got.size() < text.size()) {
    long n = zul::test::recv_some(to, buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, size_t(n));
  }
  EXPECT_EQ(got, text);
}

// True when a receive on SOCK, which has nothing to read, waits for its
// time-out rather than failing at once as a non-blocking socket does.
bool waits_for_its_time_out(int sock) {
  zul::platform::sock_set_timeouts(sock, std::chrono::milliseconds(300));
  char byte;
  const auto start = std::chrono::steady_clock::now();
  errno = 0;
  const bool failed = zul::platform::sock_recv(sock, &byte, 1) == -1;
  const auto took = std::chrono::steady_clock::now() - start;
  return failed && zul::platform::sock_timed_out(errno) && took >= std::chrono::milliseconds(250);
}

TEST(SockConnect, ConnectsToALoopbackListenerByAddressAndByName) {
  Listener listener;
  for (const char16_t* host : {u"127.0.0.1", u"localhost"}) {
    SCOPED_TRACE(host == std::u16string_view(u"localhost") ? "localhost" : "127.0.0.1");
    int fd = sock_connect_s(host, listener.port, 5, 0);
    Closer c{fd};
    ASSERT_GE(fd, 0);
    int peer = listener.accept_one();
    Closer p{peer};
    ASSERT_GE(peer, 0);
    expect_carries(fd, peer, "GET / HTTP/1.1\r\n\r\n");
    expect_carries(peer, fd, "HTTP/1.1 200 OK\r\n\r\n");
    // The caller gets an ordinary blocking socket that a child process does not inherit.
    EXPECT_TRUE(waits_for_its_time_out(fd));
    EXPECT_FALSE(zul::test::inherited_by_children(fd));
    EXPECT_TRUE(zul::test::has_no_delay(fd));
  }
}

TEST(SockConnect, DefaultTimeOutStillConnects) {
  Listener listener;
  for (int option_a : {0, -1}) {
    int fd = sock_connect_s(u"127.0.0.1", listener.port, option_a, 12345);
    Closer c{fd};
    EXPECT_GE(fd, 0);
    Closer p{listener.accept_one()};
  }
}

TEST(SockConnect, RefusedAndInvalidTargetsGiveMinusOne) {
  const uint16_t closed = zul::test::free_port();
  EXPECT_EQ(sock_connect_s(u"127.0.0.1", closed, 5, 0), -1);
  EXPECT_EQ(sock_connect_s(u"localhost", closed, 5, 0), -1);
  Listener listener;
  for (int port : {0, -1, 65536, 1 << 20}) {
    SCOPED_TRACE(port);
    EXPECT_EQ(sock_connect_s(u"127.0.0.1", port, 5, 0), -1);
  }
  EXPECT_EQ(sock_connect_s(static_cast<const zul_char16*>(nullptr), listener.port, 5, 0), -1);
  EXPECT_EQ(sock_connect_s(u"", listener.port, 5, 0), -1);
  EXPECT_EQ(listener.accept_one(0), -1);  // nothing got through
}

// The proxy description as the transport hands it over: the settings
// record from its description field on, in a block of exactly that size.
std::vector<unsigned char> description(const std::u16string& host, uint16_t port) {
  proxy_settings s{};
  std::memcpy(s.proxy_host, host.data(), std::min<size_t>(host.size(), 127) * 2);
  s.proxy_port = port;
  const auto* bytes = reinterpret_cast<const unsigned char*>(&s);
  return {bytes + ZULUTIL_PROXY_DESCRIPTION_OFFSET, bytes + sizeof s};
}

TEST(ConnectViaProxy, ConnectsToTheProxyNotTheTarget) {
  Listener proxy;
  std::vector<unsigned char> d = description(u"127.0.0.1", proxy.port);
  int fd = ConnectViaProxy_s(d.data(), u"origin.example", 80, 5, 0, 0);
  Closer c{fd};
  ASSERT_GE(fd, 0);
  int peer = proxy.accept_one();
  Closer p{peer};
  ASSERT_GE(peer, 0);
  // Nothing is said on the caller's behalf: the first bytes are the caller's.
  expect_carries(fd, peer, "POST http://origin.example/muvupdate HTTP/1.1\r\n\r\n");
}

TEST(ConnectViaProxy, BadDescriptionsAndArgumentsGiveMinusOne) {
  Listener proxy;
  const uint16_t closed = zul::test::free_port();
  std::vector<unsigned char> good = description(u"127.0.0.1", proxy.port);
  EXPECT_EQ(ConnectViaProxy_s(nullptr, u"origin", 80, 5, 0, 0), -1);
  EXPECT_EQ(ConnectViaProxy_s(good.data(), static_cast<const zul_char16*>(nullptr), 80, 5, 0, 0), -1);
  EXPECT_EQ(ConnectViaProxy_s(good.data(), u"origin", 0, 5, 0, 0), -1);
  EXPECT_EQ(ConnectViaProxy_s(good.data(), u"origin", 65536, 5, 0, 0), -1);
  EXPECT_EQ(ConnectViaProxy_s(description(u"127.0.0.1", 0).data(), u"origin", 80, 5, 0, 0), -1);
  EXPECT_EQ(ConnectViaProxy_s(description(u"127.0.0.1", closed).data(), u"origin", 80, 5, 0, 0), -1);
  EXPECT_EQ(ConnectViaProxy_s(description(u"", proxy.port).data(), u"origin", 80, 5, 0, 0), -1);
  // A script URL left in place of a host is not something to connect to.
  EXPECT_EQ(ConnectViaProxy_s(description(u"http://127.0.0.1/p.pac", proxy.port).data(), u"origin",
                              80, 5, 0, 0),
            -1);
  EXPECT_EQ(proxy.accept_one(0), -1);
}

}  // namespace
