// `zul serve --tls` against clients made here with OpenSSL: sessions that
// resume across a reload of the credentials (and stop resuming when the CA
// certificates change), handshake and head deadlines that a silent or
// trickling client cannot stretch, silent clients that hold no worker.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <fcntl.h>
#include <poll.h>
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
#include "serve_stream.h"
#include "support/test_support.h"

namespace zul::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Outcome {
  bool answered = false;  // a 200 answer, then the clean end of the stream
  bool resumed = false;
};

// One exchange on a new connection: the handshake (offering *SESSION),
// REQUEST (which asks to close), the answer, then the end of the stream.
// *SESSION becomes the session to offer next.
Outcome exchange(SSL_CTX* ctx, uint16_t port, const Bytes& request, SSL_SESSION** session) {
  Outcome out;
  ServeStream c(port, ctx, *session);
  HttpMessage m;
  out.answered = c.send_all(request) && c.read_message(m, 10000) && m.head.rfind("HTTP/1.1 200", 0) == 0 &&
                 c.closed_within(10000);
  if (!c.ok()) return out;
  out.resumed = SSL_session_reused(c.ssl()) == 1;
  if (SSL_SESSION* fresh = SSL_get1_session(c.ssl())) {
    if (*session) SSL_SESSION_free(*session);
    *session = fresh;
  }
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
    request_ = with_field(request_bytes("Update", ""), "Connection: close\r\n");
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
  auto ctx = tls_client_context();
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

// The handshake and then the request head each have one deadline: a
// client that says nothing, one that trickles its hello a byte at a time
// and one that trickles its request head through TLS a byte at a time are
// closed at --handshake-timeout and --head-timeout, and the service goes
// on serving.
TEST_F(ServeTls, PhaseDeadlinesAreNotRestartedByBytes) {
  auto s = start({"--handshake-timeout", "1", "--head-timeout", "1"});
  ASSERT_NE(port_, 0);
  // A real client hello, caught from a client that writes into memory.
  auto ctx = tls_client_context();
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
    bool after_handshake;  // the bytes trickled are the request's, through TLS
  };
  for (const Case c : {Case{"silent", false, false}, Case{"trickling hello", true, false},
                       Case{"trickling head", true, true}}) {
    std::unique_ptr<ServeStream> stream;
    int fd = -1;
    if (c.after_handshake) {
      stream = std::make_unique<ServeStream>(port_, ctx.get());
      ASSERT_TRUE(stream->ok()) << c.what;
      fd = stream->fd();
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    } else {
      fd = connect_loopback(port_);
    }
    ASSERT_GE(fd, 0);
    const std::string bytes = c.after_handshake ? std::string(request_.begin(), request_.end()) : hello;
    const auto t0 = Clock::now();
    bool closed = false;
    // A byte every 100 ms: the whole would take far longer than the deadline.
    for (size_t i = 0; i < 100 && !closed; ++i) {
      char b;
      if (c.after_handshake) {
        if (SSL_write(stream->ssl(), &bytes[i], 1) != 1) closed = true;
        // Session tickets are taken here; the end shows as anything but a wait.
        const int n = closed ? 0 : SSL_read(stream->ssl(), &b, 1);
        if (n > 0 || (n <= 0 && SSL_get_error(stream->ssl(), n) != SSL_ERROR_WANT_READ)) closed = true;
        ERR_clear_error();
      } else {
        if (c.trickle && ::send(fd, &bytes[i], 1, MSG_NOSIGNAL) != 1) closed = true;
        const ssize_t n = ::recv(fd, &b, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) closed = true;
      }
      if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const double held = seconds_since(t0);
    if (!c.after_handshake) ::close(fd);
    stream.reset();
    EXPECT_TRUE(closed) << c.what;
    EXPECT_GE(held, 0.7) << c.what;
    EXPECT_LT(held, 3.0) << c.what;
  }
  SSL_SESSION* session = nullptr;
  EXPECT_TRUE(exchange(ctx.get(), port_, request_, &session).answered);
  SSL_SESSION_free(session);
  EXPECT_EQ(s->stop(20000), 0);
  const std::string log = s->log();
  EXPECT_EQ(count_of(log, "within the handshake deadline"), 2u) << log;
  EXPECT_EQ(count_of(log, "the head did not arrive in time"), 1u) << log;
}

// Clients that complete the handshake and then say nothing wait on the
// event loop, not in a worker: with one worker, 200 of them neither delay
// a legitimate exchange nor get cut before their head deadline.
TEST_F(ServeTls, SilentClientsAfterTheHandshakeHoldNoWorker) {
  auto s = start({"--workers", "1", "--head-timeout", "30"});
  ASSERT_NE(port_, 0);
  auto ctx = tls_client_context();
  std::vector<std::unique_ptr<ServeStream>> silent;
  for (int i = 0; i < 200; ++i) {
    silent.push_back(std::make_unique<ServeStream>(port_, ctx.get()));
    ASSERT_TRUE(silent.back()->ok()) << i;
  }
  const auto t0 = Clock::now();
  SSL_SESSION* session = nullptr;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(exchange(ctx.get(), port_, request_, &session).answered) << i;
  SSL_SESSION_free(session);
  // In a worker, each silent client would hold the one worker up to its
  // 30 s head deadline: the exchanges would wait for hours.
  EXPECT_LT(seconds_since(t0), 10.0);
  size_t open = 0;
  for (auto& c : silent) {
    pollfd p{c->fd(), POLLIN, 0};
    // Only session tickets may have come; an end would be readable too,
    // so the stream is read without waiting.
    fcntl(c->fd(), F_SETFL, fcntl(c->fd(), F_GETFL) | O_NONBLOCK);
    char b;
    const int n = poll(&p, 1, 0) >= 0 ? SSL_read(c->ssl(), &b, 1) : 0;
    open += n <= 0 && SSL_get_error(c->ssl(), n) == SSL_ERROR_WANT_READ;
    ERR_clear_error();
  }
  EXPECT_EQ(open, silent.size());
  silent.clear();
  EXPECT_EQ(s->stop(20000), 0) << s->log();
}

}  // namespace
}  // namespace zul::test
