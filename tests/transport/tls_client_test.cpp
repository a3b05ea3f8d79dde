// KT_connect_tls against real TLS servers on loopback: openssl s_server,
// the library's own server end, and tinyproxy carrying a CONNECT tunnel.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <zul.h>
#include <zulutil.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "head_fixture.h"
#include "peers.h"
#if defined(ZUL_TEST_PROXY_MODULE)
#include "pac_server.h"
#endif
#include "transport/http_head.h"

using namespace zul::test;

namespace {

// openssl s_server on a free loopback port, answering "GET /" with its
// status page (-www) and closing; EXTRA are further options.
class SServer {
 public:
  SServer(const std::string& cert, const std::vector<std::string>& extra = {},
          const std::string& address = "127.0.0.1")
      : port_(free_port()) {
    const TlsMaterial& m = tls_material();
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", address + ":" + std::to_string(port_),
                                     "-cert", m.path(cert + ".crt"), "-key", m.path(cert + ".key"),
                                     "-CAfile", m.path("ca.crt"), "-www"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = std::make_unique<ChildProcess>(argv);
    ready_ = process_->started() && process_->read_until("ACCEPT").find("ACCEPT") != std::string::npos;
  }
  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }

 private:
  uint16_t port_;
  std::unique_ptr<ChildProcess> process_;
  bool ready_ = false;
};

// Paths that outlive the options records pointing at them.
const std::string& material(const char* name) {
  static std::vector<std::unique_ptr<std::string>> kept;
  kept.push_back(std::make_unique<std::string>(tls_material().path(name)));
  return *kept.back();
}

KT_tls_options trusting_ca(uint32_t flags = KT_TLS_NO_PROXY) {
  KT_tls_options o{};
  o.ca_file = material("ca.crt").c_str();
  o.flags = flags;
  return o;
}

KT_tls_options with_client_certificate(const char* key = "client.key") {
  KT_tls_options o = trusting_ca();
  o.cert_file = material("client.crt").c_str();
  o.key_file = material(key).c_str();
  return o;
}

// "GET /" through the connection and everything until the server closes.
std::string get_page(KT_conn& conn) {
  set_sock_timeout(conn.sock, 10);
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  if (KT_write(&conn, request.data(), int(request.size())) != int(request.size())) return "";
  std::string page;
  char buf[4096];
  int n;
  while (page.size() < (1u << 20) && (n = KT_read(&conn, buf, sizeof buf)) > 0) page.append(buf, size_t(n));
  return page;
}

std::string last_error_text() {
  char text[256] = {};
  ZUL_last_error(text, sizeof text);
  return text;
}

class TlsClient : public ::testing::Test {
 protected:
  void SetUp() override { ZUL_clear_last_error(); }
  void TearDown() override { KT_close(&conn_); }
  ProxyEnvironment env_;  // no proxy settings of the machine's
  KT_conn conn_ = plain_conn(-1, ZUL_ROAD_NONE);
};

TEST_F(TlsClient, MutualTlsAgainstSServerAndTheRecordAsAcceptedOnes) {
  SServer server("server", {"-Verify", "1"});
  ASSERT_TRUE(server.ready());
  KT_tls_options o = with_client_certificate();
  ASSERT_EQ(1, KT_connect_tls(u"localhost", server.port(), &conn_, &o)) << last_error_text();
  EXPECT_NE(nullptr, conn_.tls_context);
  EXPECT_NE(nullptr, conn_.tls_connection);
  EXPECT_EQ(ZUL_ROAD_DIRECT, conn_.road);
  EXPECT_EQ(server.port(), conn_.port);
  EXPECT_EQ(TLS1_3_VERSION, SSL_version(conn_.tls_connection));
  const std::string page = get_page(conn_);
  EXPECT_EQ(0u, page.rfind("HTTP/1.0 200 ok", 0)) << page.substr(0, 200);
  EXPECT_NE(std::string::npos, page.find("zul-client")) << "the server saw the client certificate";
}

TEST_F(TlsClient, WithoutTheRequiredClientCertificateTheServerRefuses) {
  SServer server("server", {"-Verify", "1"});
  ASSERT_TRUE(server.ready());
  KT_tls_options o = trusting_ca();
  // Under TLS 1.3 the refusal comes after the client's last handshake
  // message, so it may show at the first read instead.
  if (KT_connect_tls(u"localhost", server.port(), &conn_, &o) == 1) {
    EXPECT_EQ("", get_page(conn_));
  }
  EXPECT_EQ(ZUL_E_TLS_HANDSHAKE, ZUL_last_error(nullptr, 0));
  EXPECT_NE(std::string::npos, last_error_text().find("certificate required")) << last_error_text();
}

TEST_F(TlsClient, ServersThatMustNotBeTrustedAreRefusedWithTheReason) {
  struct Case {
    const char* cert;
    int reason;
    const char* text;
  };
  const Case cases[] = {
      {"elsewhere", ZUL_E_TLS_HOSTNAME, "hostname mismatch"},
      {"selfsigned", ZUL_E_TLS_VERIFY, "self-signed certificate"},
      {"expired", ZUL_E_TLS_VERIFY, "certificate has expired"},
      {"foreign", ZUL_E_TLS_VERIFY, "unable to get local issuer certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cert);
    SServer server(c.cert);
    ASSERT_TRUE(server.ready());
    KT_tls_options o = trusting_ca();
    ZUL_clear_last_error();
    EXPECT_EQ(-1, KT_connect_tls(u"localhost", server.port(), &conn_, &o));
    EXPECT_EQ(-1, conn_.sock);
    EXPECT_EQ(nullptr, conn_.tls_connection);
    EXPECT_EQ(nullptr, conn_.tls_context);
    EXPECT_EQ(c.reason, ZUL_last_error(nullptr, 0));
    EXPECT_NE(std::string::npos, last_error_text().find(c.text)) << last_error_text();

    // --insecure takes them all; a name check alone passes all but the
    // wrong name.
    o.flags |= KT_TLS_INSECURE;
    ASSERT_EQ(1, KT_connect_tls(u"localhost", server.port(), &conn_, &o)) << last_error_text();
    KT_close(&conn_);
  }
}

TEST_F(TlsClient, IpAddressesAreCheckedAgainstTheCertificate) {
  SServer server("server");
  ASSERT_TRUE(server.ready());
  KT_tls_options o = trusting_ca();
  ASSERT_EQ(1, KT_connect_tls(u"127.0.0.1", server.port(), &conn_, &o)) << last_error_text();
  KT_close(&conn_);
  // The certificate names 127.0.0.1, not 127.0.0.2.
  SServer other("server", {}, "127.0.0.2");
  ASSERT_TRUE(other.ready());
  EXPECT_EQ(-1, KT_connect_tls(u"127.0.0.2", other.port(), &conn_, &o));
  EXPECT_EQ(ZUL_E_TLS_HOSTNAME, ZUL_last_error(nullptr, 0));
  EXPECT_NE(std::string::npos, last_error_text().find("IP address mismatch")) << last_error_text();
  o.flags |= KT_TLS_NO_HOSTNAME_CHECK;
  EXPECT_EQ(1, KT_connect_tls(u"127.0.0.2", other.port(), &conn_, &o)) << last_error_text();
}

TEST_F(TlsClient, ServerSpeakingOnlyTls11IsRefused) {
  SServer server("server", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
  ASSERT_TRUE(server.ready());
  KT_tls_options o = trusting_ca();
  EXPECT_EQ(-1, KT_connect_tls(u"localhost", server.port(), &conn_, &o));
  EXPECT_EQ(-1, conn_.sock);
  EXPECT_EQ(ZUL_E_TLS_HANDSHAKE, ZUL_last_error(nullptr, 0));
  EXPECT_NE(std::string::npos, last_error_text().find("protocol version")) << last_error_text();
}

void ZUL_CALL append_line(int, const char* line, void* lines) { *static_cast<std::string*>(lines) += line; }

TEST_F(TlsClient, DebugLogNamesVersionSuiteAndPeer) {
  SServer server("server");
  ASSERT_TRUE(server.ready());
  std::string lines;
  ZUL_set_log_handler(&append_line, &lines);
  ZUL_set_log_level(ZUL_LOG_DEBUG);
  KT_tls_options o = trusting_ca();
  const int connected = KT_connect_tls(u"localhost", server.port(), &conn_, &o);
  ZUL_set_log_level(ZUL_LOG_INFO);
  ZUL_set_log_handler(nullptr, nullptr);
  ASSERT_EQ(1, connected);
  EXPECT_NE(std::string::npos, lines.find("TLSv1.3, TLS_AES_256_GCM_SHA384, server /CN=localhost")) << lines;
}

TEST_F(TlsClient, SessionsTheServerOffersAreResumed) {
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(version);
    SServer server("server", {version});
    ASSERT_TRUE(server.ready());
    KT_tls_options o = trusting_ca();
    for (int round = 0; round < 3; ++round) {
      ASSERT_EQ(1, KT_connect_tls(u"localhost", server.port(), &conn_, &o)) << last_error_text();
      EXPECT_EQ(round > 0 ? 1 : 0, SSL_session_reused(conn_.tls_connection)) << "round " << round;
      // Reading to the end lets a TLS 1.3 ticket arrive.
      EXPECT_FALSE(get_page(conn_).empty());
      KT_close(&conn_);
    }
  }
}

TEST_F(TlsClient, ConnectionsWithTheSameOptionsShareOneContext) {
  SServer server("server");  // serves one connection at a time
  ASSERT_TRUE(server.ready());
  KT_tls_options o = trusting_ca();
  ASSERT_EQ(1, KT_connect_tls(u"localhost", server.port(), &conn_, &o));
  const ssl_ctx_st* first = conn_.tls_context;
  KT_close(&conn_);
  ASSERT_EQ(1, KT_connect_tls(u"localhost", server.port(), &conn_, &o));
  EXPECT_EQ(first, conn_.tls_context);
  KT_close(&conn_);
  KT_tls_options other = trusting_ca(KT_TLS_NO_PROXY | KT_TLS_INSECURE);
  ASSERT_EQ(1, KT_connect_tls(u"localhost", server.port(), &conn_, &other));
  EXPECT_NE(first, conn_.tls_context);
}

TEST_F(TlsClient, EncipheredClientKeyTakesItsPassPhraseFromTheEnvironment) {
  SServer server("server", {"-Verify", "1"});
  ASSERT_TRUE(server.ready());
  KT_tls_options o = with_client_certificate("client_protected.key");
  o.flags |= KT_TLS_INSECURE;  // a set of options of its own: the key is loaded afresh
  set_env("ZUL_CLIENT_KEY_PASSPHRASE", "wrong phrase");
  CaptureFd err(2);
  EXPECT_EQ(-1, KT_connect_tls(u"localhost", server.port(), &conn_, &o));
  EXPECT_EQ(ZUL_E_TLS_HANDSHAKE, ZUL_last_error(nullptr, 0));
  EXPECT_NE(std::string::npos, last_error_text().find("client_protected.key")) << last_error_text();
  EXPECT_EQ(std::string::npos, last_error_text().find("wrong phrase"));
  EXPECT_EQ(std::string::npos, err.text().find("wrong phrase"));

  o.flags &= ~KT_TLS_INSECURE;
  set_env("ZUL_CLIENT_KEY_PASSPHRASE", TlsMaterial::kPassphrase);
  ASSERT_EQ(1, KT_connect_tls(u"localhost", server.port(), &conn_, &o)) << last_error_text();
  EXPECT_NE(std::string::npos, get_page(conn_).find("zul-client"));
  unset_env("ZUL_CLIENT_KEY_PASSPHRASE");
  err.restore();
  EXPECT_EQ(std::string::npos, err.text().find(TlsMaterial::kPassphrase));
}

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

class TlsThroughTinyproxy : public TlsClient {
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

TEST_F(TlsClient, ALateRefusalKeepsItsReasonWhenTheNextWriteFails) {
  tls_material().install_server_files();
  OneConnectionServer server([](int fd) {
    KT_conn conn = plain_conn(-1, ZUL_ROAD_NONE);
    KT_accept(fd, &conn);  // refuses the client without a certificate and closes
    KT_thread_cleanup();
  });
  KT_tls_options o = trusting_ca();
  ASSERT_EQ(1, KT_connect_tls(u"127.0.0.1", server.port(), &conn_, &o)) << last_error_text();
  server.join();
  // The refusal and the close are in: the first write may still be taken
  // by the system, a later one fails.
  const std::string chunk(4096, 'x');
  int written = 0;
  for (int i = 0; i < 64 && written >= 0; ++i) written = KT_write(&conn_, chunk.data(), int(chunk.size()));
  EXPECT_LT(written, 0);
  EXPECT_EQ(ZUL_E_TLS_HANDSHAKE, ZUL_last_error(nullptr, 0));
  EXPECT_NE(std::string::npos, last_error_text().find("certificate required")) << last_error_text();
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

#if defined(ZUL_TEST_PROXY_MODULE)
// The same tunnel when a configuration script names the proxy: the
// configured credentials still go only in the CONNECT head.
TEST_F(TlsThroughTinyproxy, TunnelThroughADiscoveredProxy) {
  setenv("ZUL_AUTOPROXY_MODULE", ZUL_TEST_PROXY_MODULE, 1);
  const std::string body = "hello";
  tls_material().install_server_files();
  TlsOrigin origin(body.size());
  start_proxy(origin.port());
  Relay relay(proxy_port_);
  zul::test::PacServer scripts;
  scripts.set_script("/proxy.pac", "function FindProxyForURL(url, host) { return 'PROXY 127.0.0.1:" +
                                       std::to_string(relay.port()) + "'; }\n");
  env_.configure("enabled = 1\nhost = " + scripts.url("/proxy.pac") +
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

// A proxy that takes the connection and the CONNECT head and never answers
// holds the client no longer than the stall time-out.
TEST_F(TlsClient, SilentProxyEndsTheConnectHeadAtTheStallLimit) {
  Listener silent;  // the system completes the connection; nobody answers
  env_.configure("enabled = 1\nhost = 127.0.0.1\nport = " + std::to_string(silent.port) + "\n");
  const KT_limits limits{0, 1000, 0};
  KT_tls_options o = trusting_ca(0);
  o.limits = &limits;
  ZUL_clear_last_error();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(-1, KT_connect_tls(u"localhost", 443, &conn_, &o));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(ZUL_E_STALLED, ZUL_last_error(nullptr, 0)) << last_error_text();
  EXPECT_LT(took, 2.0);
  EXPECT_GT(took, 0.8);
  EXPECT_EQ(-1, conn_.sock);
}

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

TEST_F(TlsClient, MissingArgumentsAndFilesFailBeforeAnyConnection) {
  Listener listener;  // would see a connection attempt
  KT_tls_options o = trusting_ca();
  EXPECT_EQ(-1, KT_connect_tls(u"localhost", listener.port, nullptr, &o));
  EXPECT_EQ(-1, KT_connect_tls(nullptr, listener.port, &conn_, &o));
  o.ca_file = "/nonexistent/ca.pem";
  EXPECT_EQ(-1, KT_connect_tls(u"localhost", listener.port, &conn_, &o));
  EXPECT_EQ(ZUL_E_TLS_HANDSHAKE, ZUL_last_error(nullptr, 0));
  EXPECT_NE(std::string::npos, last_error_text().find("/nonexistent/ca.pem")) << last_error_text();
  EXPECT_EQ(-1, listener.accept_one(100));
  EXPECT_EQ(-1, conn_.sock);
}

}  // namespace
