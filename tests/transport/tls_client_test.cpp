// KT_connect_tls against real TLS servers on loopback: openssl s_server,
// the library's own server end, and a proxy that never answers.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <zul.h>
#include <zulutil.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tls_client_fixture.h"

using namespace zul::test;

namespace {

// openssl s_server on a free loopback port, answering "GET /" with its
// status page (-www) and closing; EXTRA are further options.
class SServer {
 public:
  // CERT is a base name: "server" stands for server.crt and server.key. The port is picked before
  // the child starts, since it goes into the child's arguments.
  SServer(const std::string& cert, const std::vector<std::string>& extra = {},
          const std::string& address = "127.0.0.1")
      : port_(free_port()) {
    const TlsMaterial& m = tls_material();
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", address + ":" + std::to_string(port_),
                                     "-cert", m.path(cert + ".crt"), "-key", m.path(cert + ".key"),
                                     "-CAfile", m.path("ca.crt"), "-www"};
    // Appended last, e.g. {"-Verify", "1"}, which makes s_server demand a client certificate.
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = std::make_unique<ChildProcess>(argv);
    // s_server prints ACCEPT once it listens. A test that connected before that line could be
    // turned away, hence the ASSERT on ready() ahead of the first connect.
    ready_ = process_->started() && process_->read_until("ACCEPT").find("ACCEPT") != std::string::npos;
  }
  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }

 private:
  uint16_t port_;
  std::unique_ptr<ChildProcess> process_;
  bool ready_ = false;
};

// "GET /" through the connection and everything until the server closes.
std::string get_page(KT_conn& conn) {
  // Bounds the reads below, so that a server that stays silent ends the page instead of hanging
  // the test.
  set_sock_timeout(conn.sock, 10);
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  // A failed or short write gives the same empty page as a server that closes without a word;
  // callers tell the two apart by the last error.
  if (KT_write(&conn, request.data(), int(request.size())) != int(request.size())) return "";
  std::string page;
  char buf[4096];
  // A result of 0 or less ends the loop, so a clean end and an error both return what has come so
  // far. The 1 MiB limit is tested before the read and is therefore soft: at 1048575 bytes one
  // more read may add 4096, giving 1052671.
  int n;
  while (page.size() < (1u << 20) && (n = KT_read(&conn, buf, sizeof buf)) > 0) page.append(buf, size_t(n));
  return page;
}

class TlsClient : public TlsClientFixture {};

TEST_F(TlsClient, MutualTlsAgainstSServerAndTheRecordAsAcceptedOnes) {
  SServer server("server", {"-Verify", "1"});
  ASSERT_TRUE(server.ready());
  KT_tls_options o = with_client_certificate();
  ASSERT_EQ(1, KT_connect_tls(u"localhost", server.port(), &conn_, &o)) << last_error_text();
  EXPECT_NE(nullptr, conn_.tls_context);
  EXPECT_NE(nullptr, conn_.tls_connection);
  // trusting_ca() sets KT_TLS_NO_PROXY by default, which is why the direct road is expected here.
  EXPECT_EQ(ZUL_ROAD_DIRECT, conn_.road);
  EXPECT_EQ(server.port(), conn_.port);
  EXPECT_EQ(TLS1_3_VERSION, SSL_version(conn_.tls_connection));
  const std::string page = get_page(conn_);
  // rfind with position 0 matches at the very start and nowhere else, so the status line must come
  // first in the page.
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
  // Holds for both courses: either the connect itself failed, or it returned 1 and the exchange in
  // get_page ran into the server's alert and recorded it.
  EXPECT_EQ(ZUL_E_TLS_HANDSHAKE, ZUL_last_error(nullptr, 0));
  EXPECT_NE(std::string::npos, last_error_text().find("certificate required")) << last_error_text();
}

TEST_F(TlsClient, ServersThatMustNotBeTrustedAreRefusedWithTheReason) {
  struct Case {
    const char* cert;
    int reason;
    const char* text;
  };
  // Each certificate has one thing wrong with it, so the code and the text together show which
  // check turned it down. The first has a name other than localhost; the rest fail in the chain or
  // the dates.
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
    // Without this, a reason left by the previous case could pass for the one expected now.
    ZUL_clear_last_error();
    EXPECT_EQ(-1, KT_connect_tls(u"localhost", server.port(), &conn_, &o));
    // A failed connect must leave the record empty, with no socket and no TLS objects, because the
    // same record goes into the next call below.
    EXPECT_EQ(-1, conn_.sock);
    EXPECT_EQ(nullptr, conn_.tls_connection);
    EXPECT_EQ(nullptr, conn_.tls_context);
    EXPECT_EQ(c.reason, ZUL_last_error(nullptr, 0));
    EXPECT_NE(std::string::npos, last_error_text().find(c.text)) << last_error_text();

    // --insecure takes them all; a name check alone passes all but the
    // wrong name.
    o.flags |= KT_TLS_INSECURE;
    // The same server and the same options but for one flag: if this connects, the refusal above
    // came from the check of the certificate and not from a server that was down.
    ASSERT_EQ(1, KT_connect_tls(u"localhost", server.port(), &conn_, &o)) << last_error_text();
    // The next case reuses the record. TearDown closes just what the last one left.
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
  // The flag is the one thing changed since the refusal, so the address mismatch must have been
  // the sole obstacle.
  o.flags |= KT_TLS_NO_HOSTNAME_CHECK;
  EXPECT_EQ(1, KT_connect_tls(u"127.0.0.2", other.port(), &conn_, &o)) << last_error_text();
}

TEST_F(TlsClient, ServerSpeakingOnlyTls11IsRefused) {
  // OpenSSL's default security level rules out TLS 1.1. Level 0 lets the server really speak it,
  // so that the refusal comes from the versions the client offers.
  SServer server("server", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
  ASSERT_TRUE(server.ready());
  KT_tls_options o = trusting_ca();
  EXPECT_EQ(-1, KT_connect_tls(u"localhost", server.port(), &conn_, &o));
  EXPECT_EQ(-1, conn_.sock);
  EXPECT_EQ(ZUL_E_TLS_HANDSHAKE, ZUL_last_error(nullptr, 0));
  EXPECT_NE(std::string::npos, last_error_text().find("protocol version")) << last_error_text();
}

// The last argument is the pointer given to ZUL_set_log_handler, here the test's string, which
// must live for as long as the handler is set.
void ZUL_CALL append_line(int, const char* line, void* lines) { *static_cast<std::string*>(lines) += line; }

TEST_F(TlsClient, DebugLogNamesVersionSuiteAndPeer) {
  SServer server("server");
  ASSERT_TRUE(server.ready());
  std::string lines;
  ZUL_set_log_handler(&append_line, &lines);
  ZUL_set_log_level(ZUL_LOG_DEBUG);
  KT_tls_options o = trusting_ca();
  const int connected = KT_connect_tls(u"localhost", server.port(), &conn_, &o);
  // Level and handler are put back before the first assertion. A failing ASSERT leaves the
  // function at once, and the handler would then keep a pointer to a string that is gone.
  ZUL_set_log_level(ZUL_LOG_INFO);
  ZUL_set_log_handler(nullptr, nullptr);
  ASSERT_EQ(1, connected);
  EXPECT_NE(std::string::npos, lines.find("TLSv1.3, TLS_AES_256_GCM_SHA384, server /CN=localhost")) << lines;
}

TEST_F(TlsClient, SessionsTheServerOffersAreResumed) {
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(version);
    // A new server per version has issued no session yet, so round 0 must be a full handshake.
    SServer server("server", {version});
    ASSERT_TRUE(server.ready());
    KT_tls_options o = trusting_ca();
    // The rounds expect 0, 1, 1. The third shows that a resumed connection leaves behind a session
    // that can be resumed in turn.
    for (int round = 0; round < 3; ++round) {
      ASSERT_EQ(1, KT_connect_tls(u"localhost", server.port(), &conn_, &o)) << last_error_text();
      EXPECT_EQ(round > 0 ? 1 : 0, SSL_session_reused(conn_.tls_connection)) << "round " << round;
      // Reading to the end lets a TLS 1.3 ticket arrive.
      EXPECT_FALSE(get_page(conn_).empty());
      // The session has to outlive this close, since the next round resumes it with a new
      // connection.
      KT_close(&conn_);
    }
  }
}

TEST_F(TlsClient, ConnectionsWithTheSameOptionsShareOneContext) {
  SServer server("server");  // serves one connection at a time
  ASSERT_TRUE(server.ready());
  KT_tls_options o = trusting_ca();
  ASSERT_EQ(1, KT_connect_tls(u"localhost", server.port(), &conn_, &o));
  // Kept for comparison alone; it is not dereferenced after the close.
  const ssl_ctx_st* first = conn_.tls_context;
  KT_close(&conn_);
  ASSERT_EQ(1, KT_connect_tls(u"localhost", server.port(), &conn_, &o));
  EXPECT_EQ(first, conn_.tls_context);
  KT_close(&conn_);
  // One more flag makes a different set of options. Sharing the first context here would carry its
  // verification settings over to a connection that asked for others.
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
  // Captures standard error, where a message about the key might repeat the phrase.
  CaptureFd err(2);
  EXPECT_EQ(-1, KT_connect_tls(u"localhost", server.port(), &conn_, &o));
  EXPECT_EQ(ZUL_E_TLS_HANDSHAKE, ZUL_last_error(nullptr, 0));
  // The reason has to name the key file, so that the user knows which phrase was wrong, without
  // quoting the phrase itself.
  EXPECT_NE(std::string::npos, last_error_text().find("client_protected.key")) << last_error_text();
  EXPECT_EQ(std::string::npos, last_error_text().find("wrong phrase"));
  EXPECT_EQ(std::string::npos, err.text().find("wrong phrase"));

  // Clears this one bit and leaves KT_TLS_NO_PROXY set. The server's certificate is now verified
  // as well, so success below needs both the right phrase and a trusted server.
  o.flags &= ~KT_TLS_INSECURE;
  set_env("ZUL_CLIENT_KEY_PASSPHRASE", TlsMaterial::kPassphrase);
  ASSERT_EQ(1, KT_connect_tls(u"localhost", server.port(), &conn_, &o)) << last_error_text();
  EXPECT_NE(std::string::npos, get_page(conn_).find("zul-client"));
  unset_env("ZUL_CLIENT_KEY_PASSPHRASE");
  err.restore();
  EXPECT_EQ(std::string::npos, err.text().find(TlsMaterial::kPassphrase));
}

TEST_F(TlsClient, ALateRefusalKeepsItsReasonWhenTheNextWriteFails) {
  // KT_accept is given neither paths nor a context, so the server's credentials have to be in
  // place before it runs.
  tls_material().install_server_files();
  OneConnectionServer server([](int fd) {
    KT_conn conn = plain_conn(-1, ZUL_ROAD_NONE);
    KT_accept(fd, &conn);  // refuses the client without a certificate and closes
    KT_thread_cleanup();
  });
  KT_tls_options o = trusting_ca();
  // Succeeds although the server will refuse: in TLS 1.3 the client is finished before the server
  // has judged its certificate.
  ASSERT_EQ(1, KT_connect_tls(u"127.0.0.1", server.port(), &conn_, &o)) << last_error_text();
  // Waits until the server's side has run to its end, so that the writes below meet a closed
  // connection and not one still being judged.
  server.join();
  // The refusal and the close are in: the first write may still be taken
  // by the system, a later one fails.
  const std::string chunk(4096, 'x');
  int written = 0;
  // Stops at the first negative result, after at most 64 * 4096 = 262144 bytes. The error looked
  // at below is thus that of the first failing write.
  for (int i = 0; i < 64 && written >= 0; ++i) written = KT_write(&conn_, chunk.data(), int(chunk.size()));
  EXPECT_LT(written, 0);
  // The failing write must report the alert that was waiting to be read, not merely that the
  // connection is broken.
  EXPECT_EQ(ZUL_E_TLS_HANDSHAKE, ZUL_last_error(nullptr, 0));
  EXPECT_NE(std::string::npos, last_error_text().find("certificate required")) << last_error_text();
}

// A proxy that takes the connection and the CONNECT head and never answers
// holds the client no longer than the stall time-out.
TEST_F(TlsClient, SilentProxyEndsTheConnectHeadAtTheStallLimit) {
  Listener silent;  // the system completes the connection; nobody answers
  env_.configure("enabled = 1\nhost = 127.0.0.1\nport = " + std::to_string(silent.port) + "\n");
  // The middle value is the stall limit, 1000 ms; the bounds of 0.8 s and 2.0 s below are set
  // around it.
  const KT_limits limits{0, 1000, 0};
  // Flags 0 drop the default KT_TLS_NO_PROXY. With it the client would go straight to port 443 and
  // never meet the silent proxy.
  KT_tls_options o = trusting_ca(0);
  o.limits = &limits;
  ZUL_clear_last_error();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(-1, KT_connect_tls(u"localhost", 443, &conn_, &o));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(ZUL_E_STALLED, ZUL_last_error(nullptr, 0)) << last_error_text();
  EXPECT_LT(took, 2.0);
  // The lower bound tells a real wait from a connect that failed at once, which would also return
  // -1.
  EXPECT_GT(took, 0.8);
  EXPECT_EQ(-1, conn_.sock);
}

TEST_F(TlsClient, MissingArgumentsAndFilesFailBeforeAnyConnection) {
  Listener listener;  // would see a connection attempt
  KT_tls_options o = trusting_ca();
  EXPECT_EQ(-1, KT_connect_tls(u"localhost", listener.port, nullptr, &o));
  EXPECT_EQ(-1, KT_connect_tls(nullptr, listener.port, &conn_, &o));
  // A literal lives as long as the program, so it needs no copy from material().
  o.ca_file = "/nonexistent/ca.pem";
  EXPECT_EQ(-1, KT_connect_tls(u"localhost", listener.port, &conn_, &o));
  EXPECT_EQ(ZUL_E_TLS_HANDSHAKE, ZUL_last_error(nullptr, 0));
  EXPECT_NE(std::string::npos, last_error_text().find("/nonexistent/ca.pem")) << last_error_text();
  // An attempt would still be queued at the listener even if the client had given up, so asking
  // once after the three calls covers them together.
  EXPECT_EQ(-1, listener.accept_one(100));
  EXPECT_EQ(-1, conn_.sock);
}

}  // namespace
