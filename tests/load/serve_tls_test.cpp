// `zul serve --tls` against clients made here with OpenSSL: sessions that
// resume across a reload of the credentials (and stop resuming when the CA
// certificates change), and a handshake deadline that a silent or
// trickling client cannot stretch.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "package_bytes.h"
#include "peers.h"
#include "request_bytes.h"
#include "serve_process.h"
#include "support/test_support.h"

namespace zul::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// A client context with the trusted client certificate, TLS 1.3 only (its
// sessions come as tickets after the handshake).
std::unique_ptr<SSL_CTX, CtxFree> client_context() {
  const TlsMaterial& m = tls_material();
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_use_certificate_file(ctx.get(), m.path("client.crt").c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(ctx.get(), m.path("client.key").c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_load_verify_locations(ctx.get(), m.path("ca.crt").c_str(), nullptr);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

struct Outcome {
  bool answered = false;  // a 200 answer, read to its clean end
  bool resumed = false;
};

// One exchange: the handshake (offering *SESSION), REQUEST, the answer read
// to the end of the stream.  *SESSION becomes the session to offer next.
Outcome exchange(SSL_CTX* ctx, uint16_t port, const Bytes& request, SSL_SESSION** session) {
  Outcome out;
  const int fd = connect_loopback(port);
  if (fd < 0) return out;
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (*session) SSL_set_session(ssl, *session);
  bool ok = SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), int(request.size())) == int(request.size());
  std::string head;
  char buf[16384];
  int last = 0;
  for (int i = 0; ok && i < 10000; ++i) {
    last = SSL_read(ssl, buf, sizeof buf);
    if (last <= 0) break;
    if (head.size() < 16) head.append(buf, size_t(std::min(last, 16)));
  }
  // A clean end is the server's close notification, not a cut stream.
  const bool clean = last == 0 && SSL_get_error(ssl, last) == SSL_ERROR_ZERO_RETURN;
  out.answered = ok && clean && head.rfind("HTTP/1.1 200", 0) == 0;
  out.resumed = SSL_session_reused(ssl) == 1;
  if (SSL_SESSION* fresh = SSL_get1_session(ssl)) {
    if (*session) SSL_SESSION_free(*session);
    *session = fresh;
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ::close(fd);
  ERR_clear_error();
  return out;
}

// Waits at most 20 s for TEXT to appear in the log of S.
bool wait_for_log(const ServeProcess& s, const std::string& text) {
  for (int i = 0; i < 400; ++i) {
    if (s.log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class ServeTls : public ::testing::Test {
 protected:
  void SetUp() override {
    ZUL_initialize();
    signal(SIGPIPE, SIG_IGN);  // OpenSSL writes with write()
    const TlsMaterial& m = tls_material();
    fs::create_directory("root");
    write_file("root/a.obj", packed_object("DFSA", pattern_bytes(5000, 31)));
    fs::create_directory("tmp");
    // The CA file is the service's own copy, so that a test may change it.
    fs::copy_file(m.path("ca.crt"), "ca.pem");
    request_ = request_bytes("Update", "");
    ASSERT_FALSE(request_.empty());
  }

  std::unique_ptr<ServeProcess> start(std::vector<std::string> extra) {
    const TlsMaterial& m = tls_material();
    std::vector<std::string> args = {"--tls", "--cert", m.path("server.crt"), "--key", m.path("server.key"),
                                     "--ca", dir_.path() + "/ca.pem"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = start_serve(dir_.path(), dir_.path() + "/root", args, &port_);
    EXPECT_NE(port_, 0) << p->log();
    return p;
  }

  TempDir dir_;
  Bytes request_;
  uint16_t port_ = 0;
};

// A session resumes on the next connection and after a reload of the same
// credentials; once the CA certificates change, the old session is not
// taken (its client certificate was checked against other ones) and the
// client makes a full handshake.
TEST_F(ServeTls, SessionsResumeAcrossAReloadUnlessTheCaCertificatesChange) {
  auto s = start({});
  ASSERT_NE(port_, 0);
  auto ctx = client_context();
  SSL_SESSION* session = nullptr;
  struct Step {
    const char* what;
    const char* reload_line;  // SIGHUP first, then wait for this line
    bool resumed;
  };
  const Step steps[] = {
      {"first connection", nullptr, false},
      {"second connection", nullptr, true},
      {"after a reload", "sessions resume across the reload", true},
      {"after the CA certificates changed", "earlier sessions do not resume", false},
      {"with the new session", nullptr, true},
  };
  for (const Step& step : steps) {
    if (step.reload_line != nullptr) {
      if (std::string(step.what).find("CA") != std::string::npos) {
        // Another CA certificate beside the one that signed the client's.
        Bytes both = read_file("ca.pem");
        Bytes more = read_file(tls_material().path("otherca.crt"));
        both.insert(both.end(), more.begin(), more.end());
        write_file("ca.pem.new", both);
        fs::rename("ca.pem.new", "ca.pem");
      }
      ASSERT_EQ(::kill(s->pid(), SIGHUP), 0);
      ASSERT_TRUE(wait_for_log(*s, step.reload_line)) << step.what << "\n" << s->log();
      // The line is written once the new context is in force.
    }
    const Outcome o = exchange(ctx.get(), port_, request_, &session);
    EXPECT_TRUE(o.answered) << step.what;
    EXPECT_EQ(o.resumed, step.resumed) << step.what;
    ASSERT_NE(session, nullptr) << step.what;
  }
  SSL_SESSION_free(session);
  EXPECT_EQ(s->stop(20000), 0) << s->log();
}

// The handshake has one deadline from the connection's start: a client that
// says nothing and one that trickles its hello a byte at a time are both
// closed at --handshake-timeout, and the service goes on serving.
TEST_F(ServeTls, TheHandshakeDeadlineIsNotRestartedByBytes) {
  auto s = start({"--handshake-timeout", "1"});
  ASSERT_NE(port_, 0);
  // A real client hello, caught from a client that writes into memory.
  auto ctx = client_context();
  std::string hello;
  {
    SSL* ssl = SSL_new(ctx.get());
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_connect(ssl);  // wants to read: the hello is in OUT
    char* data = nullptr;
    const long n = BIO_get_mem_data(out, &data);
    hello.assign(data, size_t(n));
    SSL_free(ssl);
    ERR_clear_error();
  }
  ASSERT_GT(hello.size(), 100u);
  struct Case {
    const char* what;
    bool trickle;
  };
  for (const Case c : {Case{"silent", false}, Case{"trickling", true}}) {
    const int fd = connect_loopback(port_);
    ASSERT_GE(fd, 0);
    const auto t0 = Clock::now();
    bool closed = false;
    // A byte every 100 ms: the hello would take far longer than the deadline.
    for (size_t i = 0; i < 100 && !closed; ++i) {
      if (c.trickle && i < hello.size() && ::send(fd, &hello[i], 1, MSG_NOSIGNAL) != 1) closed = true;
      char b;
      const ssize_t n = ::recv(fd, &b, 1, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) closed = true;
      if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const double held = seconds_since(t0);
    ::close(fd);
    EXPECT_TRUE(closed) << c.what;
    EXPECT_GE(held, 0.7) << c.what;
    EXPECT_LT(held, 3.0) << c.what;
  }
  SSL_SESSION* session = nullptr;
  EXPECT_TRUE(exchange(ctx.get(), port_, request_, &session).answered);
  SSL_SESSION_free(session);
  EXPECT_EQ(s->stop(20000), 0);
  const std::string log = s->log();
  size_t lines = 0;
  for (size_t at = log.find("within the handshake deadline"); at != std::string::npos;
       at = log.find("within the handshake deadline", at + 1))
    ++lines;
  EXPECT_EQ(lines, 2u) << log;
}

}  // namespace
}  // namespace zul::test
