// KT_connect_tls through tinyproxy carrying a CONNECT tunnel with Basic
// credentials, the proxy named in the settings or by a configuration
// script (run by the discovery module on POSIX, by WinHTTP on Windows), to
// the library's own server end.
#include <gtest/gtest.h>
#include <zul.h>
#include <zulutil.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/script_server.h"
#include "tls_client_fixture.h"
#include "transport/http_head.h"

using namespace zul::test;

namespace {

// Passes bytes between one client and UPSTREAM, keeping what the client
// sent; ends when either side closes, at the latest after 20 s.
class Relay {
 public:
  explicit Relay(uint16_t upstream) {
    thread_ = std::thread([this, upstream] {
      int client = listener_.accept_one(20000);
      int server = client >= 0 ? connect_loopback(upstream) : -1;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (client >= 0 && server >= 0 && std::chrono::steady_clock::now() < deadline) {
        const int from_client = poll_readable(client, 100);
        const int from_server = poll_readable(server, from_client == 1 ? 0 : 100);
        if (from_client < 0 || from_server < 0) break;
        char buf[16384];
        if (from_client == 1) {
          long n = recv_some(client, buf, sizeof buf);
          if (n <= 0 || send_some(server, buf, size_t(n)) != n) break;
          sent.append(buf, size_t(n));
        }
        if (from_server == 1) {
          long n = recv_some(server, buf, sizeof buf);
          if (n <= 0 || send_some(client, buf, size_t(n)) != n) break;
        }
      }
      close_socket(client);
      close_socket(server);
    });
  }
  ~Relay() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return listener_.port; }
  std::string sent;  // from the client, once joined

 private:
  Listener listener_;
  std::thread thread_;
};

// The library's own server end (KT_accept) on one connection: keeps the
// plain request head and body that arrive inside TLS.
struct TlsOrigin {
  explicit TlsOrigin(size_t body_length)
      : server([this, body_length](int fd) {
          KT_conn conn = plain_conn(-1, ZUL_ROAD_NONE);
          if (KT_accept(fd, &conn) != 1) return;
          set_sock_timeout(conn.sock, 20);
          read_head_and_body([&conn](void* buf, size_t n) { return long(KT_read(&conn, buf, int(n))); },
                             body_length, head, body);
          KT_close(&conn);
          KT_thread_cleanup();
        }) {}
  void join() { server.join(); }
  uint16_t port() const { return server.port(); }

  std::string head, body;
  OneConnectionServer server;
};

class TlsThroughTinyproxy : public TlsClientFixture {
 protected:
  // tinyproxy with Basic authentication that tunnels to PORT only.
  void start_proxy(uint16_t tunnel_port) {
    proxy_port_ = free_port();
    const std::string conf = env_.path() + "/tinyproxy.conf";
    const std::string text = "Port " + std::to_string(proxy_port_) +
                             "\nListen 127.0.0.1\nTimeout 20\nMaxClients 8\nLogLevel Info\n"
                             "BasicAuth user pass\nAllow 127.0.0.1\nConnectPort " +
                             std::to_string(tunnel_port) + "\n";
    write_file(conf, std::vector<uint8_t>(text.begin(), text.end()));
    proxy_ = std::make_unique<ChildProcess>(std::vector<std::string>{"tinyproxy", "-d", "-c", conf},
                                            env_.path() + "/tinyproxy.log");
    ASSERT_TRUE(proxy_->started());
    ASSERT_TRUE(wait_for_port(proxy_port_, 10000)) << "tinyproxy did not start";
  }
  void use_proxy(uint16_t port, const std::string& password) {
    env_.configure("enabled = 1\nhost = 127.0.0.1\nport = " + std::to_string(port) +
                   "\nuser = user\npassword = " + password + "\n");
  }
  uint16_t proxy_port_ = 0;
  std::unique_ptr<ChildProcess> proxy_;
};

// SENT, all that the client sent to the proxy, begins with the CONNECT head
// for AUTHORITY holding the credentials user:pass, and after it holds only
// TLS records, without the credentials.
void expect_credentials_only_in_the_connect_head(const std::string& sent, const std::string& authority) {
  const size_t head_end = sent.find("\r\n\r\n");
  ASSERT_NE(std::string::npos, head_end) << sent.substr(0, 300);
  const std::string connect_head = sent.substr(0, head_end + 4);
  EXPECT_EQ(0u, connect_head.rfind("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n", 0))
      << connect_head;
  EXPECT_NE(std::string::npos, connect_head.find("Proxy-Authorization: Basic dXNlcjpwYXNz\r\n")) << connect_head;
  // After the head only TLS records: the first is a handshake record.
  ASSERT_GT(sent.size(), head_end + 4);
  EXPECT_EQ(0x16, sent[head_end + 4]);
  EXPECT_EQ(std::string::npos, sent.find("dXNlcjpwYXNz", head_end));
}

TEST_F(TlsThroughTinyproxy, CredentialsGoOnlyInTheConnectHeadAndHeadsInsideInOriginForm) {
  const std::string body = "hello";
  tls_material().install_server_files();
  TlsOrigin origin(body.size());
  start_proxy(origin.port());
  Relay relay(proxy_port_);
  use_proxy(relay.port(), "pass");

  KT_tls_options o = with_client_certificate();
  o.flags = 0;  // the proxy settings are used
  ASSERT_EQ(1, KT_connect_tls(u"127.0.0.1", origin.port(), &conn_, &o)) << last_error_text();
  EXPECT_EQ(ZUL_ROAD_PROXY, conn_.road);
  ASSERT_GT(zul::transport::write_request_head(&conn_, int(body.size())), 0);
  ASSERT_EQ(int(body.size()), KT_write(&conn_, body.data(), int(body.size())));
  origin.join();
  KT_close(&conn_);
  relay.join();

  expect_credentials_only_in_the_connect_head(relay.sent, "127.0.0.1:" + std::to_string(origin.port()));

  EXPECT_EQ(0u, origin.head.rfind("POST /muvupdate HTTP/1.1\r\n", 0)) << origin.head;
  EXPECT_NE(std::string::npos, origin.head.find("\r\nHost: 127.0.0.1\r\n")) << origin.head;
  EXPECT_EQ(std::string::npos, origin.head.find("Proxy-Authorization")) << origin.head;
  EXPECT_EQ(body, origin.body);
}

#if defined(ZUL_TEST_PROXY_MODULE) || defined(_WIN32)
// The same tunnel when a configuration script names the proxy: the
// configured credentials still go only in the CONNECT head.
TEST_F(TlsThroughTinyproxy, TunnelThroughADiscoveredProxy) {
#if defined(ZUL_TEST_PROXY_MODULE)
  set_env("ZUL_AUTOPROXY_MODULE", ZUL_TEST_PROXY_MODULE);
#endif
  const std::string body = "hello";
  tls_material().install_server_files();
  TlsOrigin origin(body.size());
  start_proxy(origin.port());
  Relay relay(proxy_port_);
  ScriptServer scripts("function FindProxyForURL(url, host) { return 'PROXY 127.0.0.1:" +
                       std::to_string(relay.port()) + "'; }\n");
  env_.configure("enabled = 1\nhost = " + scripts.url() +
                 "\nport = 1\nuser = user\npassword = pass\n");

  KT_tls_options o = with_client_certificate();
  o.flags = 0;
  // The target by name: a proxy on the target's own host would be DIRECT.
  ASSERT_EQ(1, KT_connect_tls(u"localhost", origin.port(), &conn_, &o)) << last_error_text();
  EXPECT_EQ(ZUL_ROAD_DISCOVERED, conn_.road);
  ASSERT_GT(zul::transport::write_request_head(&conn_, int(body.size())), 0);
  ASSERT_EQ(int(body.size()), KT_write(&conn_, body.data(), int(body.size())));
  origin.join();
  KT_close(&conn_);
  relay.join();

  expect_credentials_only_in_the_connect_head(relay.sent, "localhost:" + std::to_string(origin.port()));
  EXPECT_EQ(std::string::npos, origin.head.find("Proxy-Authorization")) << origin.head;
  EXPECT_EQ(body, origin.body);
}
#endif

TEST_F(TlsThroughTinyproxy, RefusedProxyCredentialsAreTheirOwnReason) {
  Listener origin;  // never reached
  start_proxy(origin.port);
  // No user: tinyproxy asks with 407; a wrong password: it answers 401.
  for (const std::string settings : {"", "\nuser = user\npassword = wrong"}) {
    SCOPED_TRACE(settings);
    env_.configure("enabled = 1\nhost = 127.0.0.1\nport = " + std::to_string(proxy_port_) + settings + "\n");
    KT_tls_options o = trusting_ca(0);
    ZUL_clear_last_error();
    EXPECT_EQ(-1, KT_connect_tls(u"127.0.0.1", origin.port, &conn_, &o));
    EXPECT_EQ(ZUL_E_PROXY_AUTH, ZUL_last_error(nullptr, 0)) << last_error_text();
    EXPECT_EQ(std::string::npos, last_error_text().find("wrong"));
    EXPECT_EQ(-1, conn_.sock);
  }
  EXPECT_EQ(-1, origin.accept_one(100));
}

}  // namespace
