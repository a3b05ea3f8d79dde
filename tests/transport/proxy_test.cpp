// The request head through a real HTTP proxy: tinyproxy with basic
// authentication on loopback, forwarding to an origin inside the test.
// tinyproxy hands the request to the origin as to an upstream proxy, so the
// fixed ":80" of the absolute form needs no server on port 80.
#include <gtest/gtest.h>
#include <zul.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "head_fixture.h"
#include "transport/http_head.h"

using namespace zul::test;

namespace {

// The origin: reads one forwarded head and its body, answers 200.
struct Origin {
  explicit Origin(size_t body_length)
      : server([this, body_length](int fd) {
          zul::platform::sock_set_timeouts(fd, std::chrono::seconds(20));
          read_head_and_body([fd](void* buf, size_t n) { return recv_some(fd, buf, n); }, body_length, head,
                             body);
          const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nBODY";
          send_some(fd, answer, sizeof answer - 1);
          close_socket(fd);
        }) {}
  void join() { server.join(); }
  uint16_t port() const { return server.port(); }

  std::string head, body;  // declared before the server, which writes them
  OneConnectionServer server;
};

class ThroughTinyproxy : public ::testing::Test {
 protected:
  void start_proxy(uint16_t upstream) {
    proxy_port_ = free_port();
    const std::string conf = env_.path() + "/tinyproxy.conf";
    const std::string text = "Port " + std::to_string(proxy_port_) +
                             "\nListen 127.0.0.1\nTimeout 20\nMaxClients 8\nLogLevel Info\n"
                             "BasicAuth user pass\nAllow 127.0.0.1\nUpstream http 127.0.0.1:" +
                             std::to_string(upstream) + "\n";
    write_file(conf, std::vector<uint8_t>(text.begin(), text.end()));
    proxy_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"tinyproxy", "-d", "-c", conf}, env_.path() + "/tinyproxy.log");
    ASSERT_TRUE(proxy_->started());
    ASSERT_TRUE(wait_for_port(proxy_port_, 10000)) << "tinyproxy did not start";
  }
  void use_credentials(const std::string& user, const std::string& password) {
    std::string settings = "enabled = 1\nhost = 127.0.0.1\nport = " + std::to_string(proxy_port_) + "\n";
    if (!user.empty()) settings += "user = " + user + "\npassword = " + password + "\n";
    env_.configure(settings);
  }
  // The rest of the answer after its head.
  static std::string rest_of(int fd) {
    zul::platform::sock_set_timeouts(fd, std::chrono::seconds(20));
    std::string out;
    char buf[512];
    long n;
    while ((n = recv_some(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    return out;
  }

  ProxyEnvironment env_;
  uint16_t proxy_port_ = 0;
  std::unique_ptr<ChildProcess> proxy_;  // killed when the test ends
};

TEST_F(ThroughTinyproxy, BeginHttpRequestIsForwardedAndTheAnswerAccepted) {
  const std::string body = "hello";
  Origin origin(body.size());
  start_proxy(origin.port());
  use_credentials("user", "pass");

  int s = connect_loopback(proxy_port_);
  ASSERT_GE(s, 0);
  EXPECT_GT(BeginHttpRequest(s, u"update.example", int(body.size())), 0);
  ASSERT_EQ(long(body.size()), send_some(s, body.data(), body.size()));
  EXPECT_EQ(1, BeginHttpResponse(s));
  EXPECT_EQ("BODY", rest_of(s));  // nothing after the head was consumed
  close_socket(s);
  origin.join();

  EXPECT_EQ(0u, origin.head.rfind("POST http://update.example:80/muvupdate HTTP/1.", 0)) << origin.head;
  EXPECT_NE(std::string::npos, origin.head.find("\r\nHost: update.example\r\n"));
  EXPECT_EQ(body, origin.body);

  // The head the proxy passed on is one the server side accepts.
  SocketPair pair;
  std::thread writer = write_then_close(pair.b, origin.head, false);
  pair.b = -1;
  KT_conn server = plain_conn(pair.a, ZUL_ROAD_NONE);
  EXPECT_EQ(1, zul::transport::read_request_head(&server));
  writer.join();
}

TEST_F(ThroughTinyproxy, ConnectionRecordThroughTheProxyCarriesItsHeads) {
  Origin origin(3);
  start_proxy(origin.port());
  use_credentials("user", "pass");
  KT_conn conn = plain_conn(connect_loopback(proxy_port_), ZUL_ROAD_PROXY, u"update.example", 443);
  ASSERT_GE(conn.sock, 0);
  EXPECT_GT(zul::transport::write_request_head(&conn, 3), 0);
  EXPECT_EQ(3, KT_write(&conn, "abc", 3));
  EXPECT_EQ(1, zul::transport::read_response_head(&conn));
  EXPECT_EQ("BODY", rest_of(conn.sock));
  KT_close(&conn);
  origin.join();
  EXPECT_EQ("abc", origin.body);
}

struct RefusedLogin {
  const char* name;
  const char* user;
  const char* password;
};
void PrintTo(const RefusedLogin& c, std::ostream* os) { *os << c.name; }

class ThroughTinyproxyRefused : public ThroughTinyproxy,
                                public ::testing::WithParamInterface<RefusedLogin> {};

TEST_P(ThroughTinyproxyRefused, TheProxysRefusalIsNotAccepted) {
  Origin origin(0);
  start_proxy(origin.port());
  use_credentials(GetParam().user, GetParam().password);
  int s = connect_loopback(proxy_port_);
  ASSERT_GE(s, 0);
  EXPECT_GT(BeginHttpRequest(s, u"update.example", 0), 0);
  EXPECT_EQ(-1, BeginHttpResponse(s));
  close_socket(s);
  // Had the proxy passed the request on, the origin would hold its head;
  // otherwise it takes this empty connection.
  close_socket(connect_loopback(origin.port()));
  origin.join();
  EXPECT_EQ("", origin.head);
}

INSTANTIATE_TEST_SUITE_P(Logins, ThroughTinyproxyRefused,
                         ::testing::Values(RefusedLogin{"WrongPassword", "user", "wrong"},
                                           RefusedLogin{"UnknownUser", "nobody", "pass"},
                                           RefusedLogin{"NoCredentials", "", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
