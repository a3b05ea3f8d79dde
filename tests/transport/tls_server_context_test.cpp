// The server TLS context made once and shared by every accept, against
// openssl s_client and an OpenSSL client inside the test: many clients on
// one context, resumed sessions, the checks made at creation, the TLS 1.2
// suites outside the policy, the handshake driven step by step and the
// transfers that never wait.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <zul.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/server_sockets.h"
#include "tls_server_fixture.h"

using namespace zul::test;

namespace {

// Accepts COUNT connections with CONTEXT, each on a thread of its own, and
// answers "ping" with "pong".
class SharedContextServer {
 public:
  // The context is borrowed: the handler threads use the bare pointer, so a test may free it only
  // after join().
  SharedContextServer(SSL_CTX* context, int count) {
    thread_ = std::thread([this, context, count] {
      std::vector<std::thread> handlers;
      for (int i = 0; i < count; ++i) {
        // With fewer clients than COUNT the accept runs into its time limit and the loop ends, so
        // join() returns and the counters show what is missing.
        int fd = listener_.accept_one(20000);
        if (fd < 0) break;
        // The descriptor is captured by value, because the loop's variable is gone by the time the
        // handler uses it.
        handlers.emplace_back([this, context, fd] {
          KT_conn conn;
          if (KT_accept_with_context(context, fd, &conn) == 1) {
            char buf[4];
            int got = 0;
            // TLS may hand over the four bytes in parts. After a read of 1 the next call asks for
            // 3 at buf + 1; an end or an error leaves GOT below 4, and nothing is answered.
            while (got < 4) {
              int n = KT_read(&conn, buf + got, 4 - got);
              if (n <= 0) break;
              got += n;
            }
            // Counts whole exchanges: four bytes, the right ones, and an answer taken in full.
            if (got == 4 && std::string(buf, 4) == "ping" && KT_write(&conn, "pong", 4) == 4) ++served;
            // Asked before KT_close, while the record still has its TLS connection, and counted
            // whether or not the exchange worked.
            if (KT_session_reused(&conn)) ++reused;
          } else {
            // The counters are atomic but the string is not, and several handlers may be refused
            // at once. The reason is read on the thread where the accept failed, since failures
            // are kept per thread.
            std::lock_guard lock(mutex_);
            reason = last_reason();
            ++refused;
          }
          KT_close(&conn);
          KT_thread_cleanup();
        });
      }
      // Joined inside the accepting thread, so that one join() from the test waits for the accepts
      // and for all the handlers.
      for (auto& h : handlers) h.join();
    });
  }
  // The threads use this object's members, so they must have ended before the members go. A test
  // that leaves early through an ASSERT is covered too.
  ~SharedContextServer() { join(); }
  void join() {
    // The check lets a test call join() itself and the destructor call it again.
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return listener_.port; }
  std::atomic<int> served{0}, reused{0}, refused{0};
  std::string reason;  // of the last refusal, after join()

 private:
  std::mutex mutex_;
  Listener listener_;
  std::thread thread_;
};

// "timeout 20" puts an end to a client that hangs, so a broken handshake fails the test rather
// than blocking it. EXTRA comes last and may add a protocol version or a cipher.
std::vector<std::string> s_client(uint16_t port, std::vector<std::string> extra) {
  std::vector<std::string> argv = {"timeout", "20", "openssl", "s_client", "-connect",
                                   "127.0.0.1:" + std::to_string(port), "-CAfile",
                                   tls_material().path("ca.crt"), "-cert",
                                   tls_material().path("client.crt"), "-key",
                                   tls_material().path("client.key")};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

TEST_F(TlsServerContext, OneContextServesManyClientsAtOnce) {
  SSL_CTX* context = make_context();
  ASSERT_NE(nullptr, context);
  // The handshakes overlap on a single SSL_CTX, which is the point here: clients run one after
  // another would not show trouble in shared state.
  constexpr int kClients = 16;
  SharedContextServer server(context, kClients);
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&] {
      TlsClient client(server.port(), tls_material().path("client.crt"),
                       tls_material().path("client.key"), tls_material().path("ca.crt"));
      if (client.handshake() && client.write_all("ping") && client.read_exactly(4) == "pong") ++answered;
    });
  // Clients first, then the server, then the context: its handlers hold the bare pointer until
  // server.join() returns.
  for (auto& c : clients) c.join();
  server.join();
  KT_server_context_free(context);
  EXPECT_EQ(kClients, answered.load());
  EXPECT_EQ(kClients, server.served.load());
  EXPECT_EQ(0, server.refused.load());
}

struct ResumeCase {
  const char* name;
  std::vector<std::string> client_args;
};
// gtest finds PrintTo by the argument's type and shows the name in its messages; without it the
// record would be dumped as bytes.
void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }

class TlsResume : public TlsServerContext, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(TlsResume, SecondConnectionResumesTheFirstSession) {
  SSL_CTX* context = make_context();
  ASSERT_NE(nullptr, context);
  SharedContextServer server(context, 2);
  const std::string session = dir_.path() + "/session.pem";
  std::vector<std::string> outputs;
  // The first pass writes the session file and the second reads it. Both go to one server and one
  // context, without which the second session would not be recognised.
  for (const char* flag : {"-sess_out", "-sess_in"}) {
    auto args = s_client(server.port(), GetParam().client_args);
    args.insert(args.end(), {flag, session});
    ChildProcess client(args);
    ASSERT_TRUE(client.started());
    ASSERT_TRUE(client.write_input("ping"));
    // Reading "pong" proves the exchange but not that the ticket was handled, hence the wait
    // below, at most 200 * 10 ms = 2 s, in the first pass alone.
    std::string out = client.read_until("pong");
    // The session ticket comes with the answer; the session file is
    // written once it has arrived.
    for (int i = 0; i < 200 && std::string(flag) == "-sess_out" && !file_exists(session); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The end of its input makes s_client quit. Closed any earlier, it could leave before the
    // session was saved.
    client.close_input();
    // The marker is not expected to turn up, so this collects the rest of the output until it ends
    // or the time is over.
    out += client.read_until("\n__never__", 3000);
    client.wait_exit();
    outputs.push_back(out);
  }
  server.join();
  KT_server_context_free(context);
  EXPECT_EQ(2, server.served.load());
  // Exactly one: the first connection must be new and the second resumed. A count of 2 would mean
  // that the first had found a session from somewhere.
  EXPECT_EQ(1, server.reused.load()) << "the server saw the second session as resumed";
  EXPECT_NE(std::string::npos, outputs[0].find("New, TLS")) << outputs[0];
  EXPECT_NE(std::string::npos, outputs[1].find("Reused, TLS")) << outputs[1];
}

// The last argument turns the case's name into part of the test's name, which gtest requires to be
// unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Versions, TlsResume,
                         ::testing::Values(ResumeCase{"Tls13", {"-tls1_3"}},
                                           ResumeCase{"Tls12", {"-tls1_2"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every credential is checked when the context is made; the reason names
// the file and what is wrong with it, and never the pass phrase.
struct CreationCase {
  const char* name;
  const char* cert;
  const char* key;
  const char* ca;
  const char* phrase;  // nullptr: from the environment, which is unset
  const char* reason;  // nullptr: the context is made
};
void PrintTo(const CreationCase& c, std::ostream* os) { *os << c.name; }

class TlsCreation : public TlsServerContext, public ::testing::WithParamInterface<CreationCase> {};

TEST_P(TlsCreation, CredentialsAreCheckedAtCreation) {
  const CreationCase& c = GetParam();
  write_file("not_pem.txt", {'n', 'o', '\n'});
  // A name that begins with "./" is used as it stands, as "./not_pem.txt"; any other, such as
  // "ca.crt", is looked up in the test material.
  auto path = [](const char* name) {
    return std::string(name).rfind("./", 0) == 0 ? std::string(name) : tls_material().path(name);
  };
  // The converted paths are held in variables because the call below takes pointers into them.
  std::u16string cert = u16(path(c.cert)), key = u16(path(c.key)), ca = u16(path(c.ca));
  // Any value but null would do. Starting from nullptr, a failing call that left the pointer alone
  // would pass the check below.
  SSL_CTX* context = reinterpret_cast<SSL_CTX*>(&context);  // must be overwritten
  ZUL_clear_last_error();
  // Success is 0 here, unlike the connect and accept calls, which return 1.
  int rc = KT_server_context_new(cert.c_str(), key.c_str(), ca.c_str(), c.phrase, &context);
  std::string text = last_reason();
  if (c.reason == nullptr) {
    EXPECT_EQ(0, rc) << text;
    EXPECT_NE(nullptr, context);
    KT_server_context_free(context);
  } else {
    EXPECT_EQ(-1, rc);
    EXPECT_EQ(nullptr, context);
    // The text must start with the code and a space. The space ends the number: without it a code
    // of -31 would also match -312.
    EXPECT_EQ(0u, text.find(std::to_string(ZUL_E_TLS_CREDENTIALS) + " ")) << text;
    EXPECT_NE(std::string::npos, text.find(c.reason)) << text;
  }
  // Checked for success and failure alike, whichever phrase the case passed in.
  EXPECT_EQ(std::string::npos, text.find(TlsMaterial::kPassphrase));
}

INSTANTIATE_TEST_SUITE_P(
    Files, TlsCreation,
    ::testing::Values(
        CreationCase{"Plain", "server.crt", "server.key", "ca.crt", nullptr, nullptr},
        CreationCase{"RightPhrase", "server.crt", "server_protected.key", "ca.crt",
                     TlsMaterial::kPassphrase, nullptr},
        CreationCase{"WrongPhrase", "server.crt", "server_protected.key", "ca.crt", "not it",
                     "the pass phrase does not decipher the key"},
        CreationCase{"NoPhrase", "server.crt", "server_protected.key", "ca.crt", nullptr,
                     "the key is enciphered and no pass phrase was given"},
        CreationCase{"KeyOfAnotherCertificate", "server.crt", "client.key", "ca.crt", nullptr,
                     "the key does not belong to the certificate"},
        CreationCase{"MissingCertificate", "./none.crt", "server.key", "ca.crt", nullptr,
                     "none.crt: certificate: no such file"},
        CreationCase{"CertificateNotPem", "./not_pem.txt", "server.key", "ca.crt", nullptr,
                     "not_pem.txt: not a PEM certificate"},
        CreationCase{"KeyNotPem", "server.crt", "./not_pem.txt", "ca.crt", nullptr,
                     "not_pem.txt: not a PEM private key"},
        CreationCase{"MissingCaFile", "server.crt", "server.key", "./none.pem", nullptr,
                     "none.pem: CA certificates: no such file"},
        CreationCase{"CaFileNotPem", "server.crt", "server.key", "./not_pem.txt", nullptr,
                     "not_pem.txt: not a PEM file of CA certificates"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TlsServerContext, PhraseFromTheEnvironmentWhenNoneIsGiven) {
  // The key is that of the NoPhrase case above, which fails; the variable is what makes the
  // difference.
  set_env("ZUL_SERVER_KEY_PASSPHRASE", TlsMaterial::kPassphrase);
  SSL_CTX* context = make_context("server.crt", "server_protected.key");
  EXPECT_NE(nullptr, context);
  KT_server_context_free(context);
}

// TLS 1.2 is served only with ephemeral key exchange and an AEAD cipher.
struct SuiteCase {
  const char* name;
  const char* cipher;
  bool accepted;
};
void PrintTo(const SuiteCase& c, std::ostream* os) { *os << c.name; }

class TlsSuites : public TlsServerContext, public ::testing::WithParamInterface<SuiteCase> {};

TEST_P(TlsSuites, OnlyEphemeralAeadSuitesInTls12) {
  // An RSA certificate, so that static-RSA suites would be possible at all.
  SSL_CTX* context = make_context("server_rsa.crt", "server_rsa.key");
  ASSERT_NE(nullptr, context);
  // A count of 1 means one connection, so exactly one of served and refused is expected to become
  // 1.
  SharedContextServer server(context, 1);
  // -cipher has no say over TLS 1.3 suites, so -tls1_2 is needed to make the suite under test the
  // only one on offer.
  ChildProcess client(s_client(server.port(), {"-tls1_2", "-cipher", GetParam().cipher, "-quiet"}));
  ASSERT_TRUE(client.started());
  // The result is left unasserted, because in the refused cases the client may already have gone.
  client.write_input("ping");
  std::string out = client.read_until("pong", 5000);
  client.close_input();
  client.wait_exit();
  // Joined before the counters and the reason are read: they are written by a handler thread that
  // may still be running when the client has ended.
  server.join();
  KT_server_context_free(context);
  EXPECT_EQ(GetParam().accepted ? 1 : 0, server.served.load());
  EXPECT_EQ(GetParam().accepted ? 0 : 1, server.refused.load());
  if (!GetParam().accepted) {
    EXPECT_NE(std::string::npos, server.reason.find("no shared cipher")) << server.reason;
  }
}

// The refused suites differ in what they lack: StaticRsaGcm has an AEAD cipher but no ephemeral
// exchange, the two EcdheCbc cases the reverse, and StaticRsaCbcSha1 has neither.
INSTANTIATE_TEST_SUITE_P(
    Tls12, TlsSuites,
    ::testing::Values(SuiteCase{"EcdheAesGcm", "ECDHE-RSA-AES128-GCM-SHA256", true},
                      SuiteCase{"EcdheChacha", "ECDHE-RSA-CHACHA20-POLY1305", true},
                      SuiteCase{"StaticRsaGcm", "AES128-GCM-SHA256", false},
                      SuiteCase{"StaticRsaCbcSha1", "AES128-SHA", false},
                      SuiteCase{"EcdheCbcSha1", "ECDHE-RSA-AES128-SHA", false},
                      SuiteCase{"EcdheCbcSha256", "ECDHE-RSA-AES128-SHA256", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The handshake of a non-blocking socket, driven as an event loop would:
// wait for what the step asks, step again, within a deadline.
int drive_handshake(KT_conn& conn, int& waits) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    int step = KT_accept_step(&conn);
    // Any other result is final, done or failed, and goes to the caller as it is.
    if (step != KT_HANDSHAKE_WANT_READ && step != KT_HANDSHAKE_WANT_WRITE) return step;
    ++waits;
    if (step == KT_HANDSHAKE_WANT_READ) {
      // The result of the wait is ignored, as the next step finds out for itself. The short limit
      // brings the loop back to its deadline even if nothing happens on the socket.
      poll_readable(conn.sock, 200);
    } else {
      poll_writable(conn.sock, 200);
    }
  }
  // Reached when the deadline has passed with the handshake still asking to wait.
  return 0;
}

struct StepCase {
  const char* name;
  bool client_certificate;
  int expected;
  const char* reason;
};
void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class TlsSteps : public TlsServerContext, public ::testing::WithParamInterface<StepCase> {};

TEST_P(TlsSteps, HandshakeDrivenStepByStep) {
  SSL_CTX* context = make_context();
  ASSERT_NE(nullptr, context);
  Listener listener;
  std::thread client_thread;
  std::string answer;
  // Holds the client back between connecting and its first handshake message, so that the first
  // step below is certain to find nothing to read.
  std::promise<void> go;
  // The future is moved into the thread; the promise stays here and is set from this side.
  client_thread = std::thread([&, started = go.get_future()] {
    // Constructing the client already connects it, which is why accept_one below gets a socket
    // although the handshake has not begun.
    TlsClient client(listener.port, GetParam().client_certificate ? tls_material().path("client.crt") : "",
                     GetParam().client_certificate ? tls_material().path("client.key") : "",
                     tls_material().path("ca.crt"));
    started.wait();
    if (client.handshake() && client.write_all("ping")) answer = client.read_exactly(4);
  });
  int fd = listener.accept_one(10000);
  ASSERT_GE(fd, 0);
  zul::platform::sock_set_blocking(fd, false);
  KT_conn conn;
  ASSERT_EQ(1, KT_accept_start(context, fd, &conn));
  EXPECT_EQ(fd, conn.sock);
  KT_server_context_free(context);  // the connection keeps its own reference
  // Nothing has been sent yet: the first step waits for the client.
  EXPECT_EQ(KT_HANDSHAKE_WANT_READ, KT_accept_step(&conn));
  // Must come after the first step: released sooner, the client might have sent its hello, and
  // that step could ask for something else.
  go.set_value();
  int waits = 0;
  int step = drive_handshake(conn, waits);
  EXPECT_EQ(GetParam().expected, step);
  if (step == KT_HANDSHAKE_DONE) {
    // read_four and KT_write are used here as blocking calls, so the socket goes back to blocking
    // once the handshake is done.
    zul::platform::sock_set_blocking(fd, true);
    EXPECT_EQ("ping", read_four(conn));
    EXPECT_EQ(4, KT_write(&conn, "pong", 4));
    // The context is new and this is its first connection, so there was no session to resume.
    EXPECT_EQ(0, KT_session_reused(&conn));
  } else {
    EXPECT_NE(std::string::npos, last_reason().find(GetParam().reason)) << last_reason();
  }
  // Closed before the join: a client without a certificate may believe its handshake succeeded and
  // be waiting for an answer, and the close is what releases it.
  KT_close(&conn);
  client_thread.join();
  // Read after the join, since the client's thread writes it.
  EXPECT_EQ(step == KT_HANDSHAKE_DONE ? "pong" : "", answer);
  EXPECT_EQ(-1, conn.sock);
}

INSTANTIATE_TEST_SUITE_P(Clients, TlsSteps,
                         ::testing::Values(StepCase{"TrustedCertificate", true, KT_HANDSHAKE_DONE, ""},
                                           StepCase{"NoCertificate", false, -1, "-31 no client certificate"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A TLS connection whose handshake was driven on a non-blocking socket,
// with the test's client at the other end, for the transfers that never
// wait.
class NowaitPair {
 public:
  // The client connects while the members are being set up, so the listener has to be declared
  // before it. The system completes that connection by itself, which lets the accept follow on the
  // same thread.
  explicit NowaitPair(SSL_CTX* context)
      : client_(listener_.port, tls_material().path("client.crt"), tls_material().path("client.key"),
                tls_material().path("ca.crt")) {
    const int fd = listener_.accept_one(10000);
    // This return and the next leave ready_ false, so a test has to check ready() before it uses
    // the pair.
    if (fd < 0) return;
    zul::platform::sock_set_blocking(fd, false);
    if (KT_accept_start(context, fd, &conn) != 1) return;
    bool client_done = false;
    // The two handshakes need each other's messages, so the client's blocking one runs on a thread
    // while this one drives the server's steps.
    std::thread t([&] { client_done = client_.handshake(); });
    int waits = 0;
    const int step = drive_handshake(conn, waits);
    // client_done is a plain bool written by the thread; the join makes it valid to read.
    t.join();
    ready_ = step == KT_HANDSHAKE_DONE && client_done;
  }
  ~NowaitPair() { KT_close(&conn); }
  bool ready() const { return ready_; }
  TlsClient& client() { return client_; }
  // KT_read_nowait once the socket is readable (at most 5 s).
  int read_when_readable(char* buf, int size, int32_t& count) {
    poll_readable(conn.sock, 5000);
    return KT_read_nowait(&conn, buf, size, &count);
  }
  KT_conn conn;

 private:
  Listener listener_;
  TlsClient client_;
  bool ready_ = false;
};

// Reads on a non-blocking TLS connection tell a wait from bytes, from the
// peer's clean end (its close notification) and from a cut stream.
TEST_F(TlsServerContext, NowaitReadsTellWaitsFromEnds) {
  SSL_CTX* context = make_context();
  ASSERT_NE(nullptr, context);
  struct Case {
    const char* what;
    void (*peer)(TlsClient&);
    int expected;
  };
  // The lambdas capture nothing, so they convert to the plain function pointers of the table. The
  // last case ends the TCP stream without TLS's close notification, which must count as an error
  // and not as an end.
  const Case cases[] = {
      {"nothing sent", [](TlsClient&) {}, KT_IO_WANT_READ},
      {"bytes", [](TlsClient& c) { c.write_all("ping"); }, KT_IO_DONE},
      {"close notification", [](TlsClient& c) { c.shutdown(); }, KT_IO_CLOSED},
      {"cut without it", [](TlsClient& c) { shutdown_sending(c.socket()); }, -1},
  };
  for (const Case& k : cases) {
    // Two of the cases end the stream, so each case gets a connection of its own; the context is
    // shared.
    NowaitPair pair(context);
    ASSERT_TRUE(pair.ready()) << k.what << ": " << last_reason();
    k.peer(pair.client());
    char buf[16] = {};
    // A value no call should return: it shows that the count is set to 0 even when there are no
    // bytes.
    int32_t count = -7;
    ZUL_clear_last_error();
    // A wait is only certain once whatever the peer sent is in: the
    // session tickets the client read are past, nothing else comes.
    const int r = k.expected == KT_IO_WANT_READ ? KT_read_nowait(&pair.conn, buf, sizeof buf, &count)
                                                : pair.read_when_readable(buf, sizeof buf, count);
    EXPECT_EQ(k.expected, r) << k.what << ": " << last_reason();
    EXPECT_EQ(r == KT_IO_DONE ? 4 : 0, count) << k.what;
    if (r == KT_IO_DONE) {
      EXPECT_EQ("ping", std::string(buf, 4));
      // The four bytes were taken whole, and the open connection is back to waiting, not closed.
      EXPECT_EQ(KT_IO_WANT_READ, KT_read_nowait(&pair.conn, buf, sizeof buf, &count)) << "then nothing more";
    }
    if (k.expected == -1) {
      // Means something because the last error was cleared just before the read.
      EXPECT_NE(0, ZUL_last_error(nullptr, 0)) << "a reason is recorded";
    }
  }
  KT_server_context_free(context);
}

// A write that the socket cannot take waits, and the same bytes offered
// again once it can go on where they stopped: the peer reads the whole
// stream in order.
TEST_F(TlsServerContext, NowaitWritesWaitAndGoOnWhereTheyStopped) {
  SSL_CTX* context = make_context();
  ASSERT_NE(nullptr, context);
  NowaitPair pair(context);
  ASSERT_TRUE(pair.ready()) << last_reason();
  std::string piece(64 * 1024, '\0');
  // i * 7 alone would repeat every 26 letters, and a lost stretch of such a length would go
  // unseen; i / 251 shifts the pattern as it goes. At i = 251 the sum is 1757 + 1 = 1758, 16
  // modulo 26, a 'q' where the plain pattern has 'p'.
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = char('a' + (i * 7 + i / 251) % 26);
  // Pieces until the socket is full; the last one waits.
  int sent = 0, r = KT_IO_DONE;
  int32_t count = 0;
  // Nobody reads at the other end yet, so the buffers fill up. The bound of 1024 pieces, 64 MiB,
  // ends the loop if they never do, and the ASSERT below then fails.
  while (sent < 1024 && (r = KT_write_nowait(&pair.conn, piece.data(), int32_t(piece.size()), &count)) == KT_IO_DONE) {
    EXPECT_EQ(int32_t(piece.size()), count);
    ++sent;
  }
  ASSERT_EQ(KT_IO_WANT_WRITE, r) << last_reason();
  // The count stays 0 although part of the piece may be on its way: a piece is reported when it is
  // complete.
  EXPECT_EQ(0, count);
  // The waiting piece counts as well, since it is finished below: with 40 sent, 41 * 65536 =
  // 2686976 bytes.
  const size_t total = (size_t(sent) + 1) * piece.size();
  std::string got;
  // Started only now, because a reader from the outset would have kept the socket from filling.
  // Its result is looked at after the join.
  std::thread reader([&] { got = pair.client().read_exactly(total); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (r == KT_IO_WANT_WRITE && std::chrono::steady_clock::now() < deadline) {
    poll_writable(pair.conn.sock, 200);
    // The same buffer and length again, as OpenSSL asks of a repeated write; other bytes here
    // would spoil the record already begun.
    r = KT_write_nowait(&pair.conn, piece.data(), int32_t(piece.size()), &count);
  }
  EXPECT_EQ(KT_IO_DONE, r) << last_reason();
  reader.join();
  ASSERT_EQ(total, got.size());
  // Comparing piece by piece gives the offset where the stream first went wrong.
  for (size_t at = 0; at < total; at += piece.size())
    ASSERT_EQ(0, got.compare(at, piece.size(), piece)) << "piece at " << at;
  // On a non-blocking socket the close notification goes out without waiting.
  EXPECT_EQ(1, KT_send_close_notify(&pair.conn));
  // An empty string for one byte asked means that the stream ended, with nothing left over after
  // the last piece.
  EXPECT_EQ("", pair.client().read_exactly(1)) << "the clean end";
  KT_server_context_free(context);
}

TEST_F(TlsServerContext, MissingArgumentsAreRefused) {
  EXPECT_EQ(-1, KT_server_context_new(nullptr, nullptr, nullptr, nullptr, nullptr));
  KT_conn conn;
  int sv[2];
  ASSERT_TRUE(socket_pair(sv));
  EXPECT_EQ(-1, KT_accept_start(nullptr, sv[0], &conn));  // the socket is taken over
  EXPECT_EQ(-1, conn.sock);
  // An identity of 0 shows that the failed start closed the socket. That is why sv[1] alone is
  // closed at the end.
  EXPECT_EQ(0u, socket_identity(sv[0]));
  // The record is left without a handshake after the failed start, so a step on it must fail like
  // one on no record at all.
  EXPECT_EQ(-1, KT_accept_step(&conn));
  EXPECT_EQ(-1, KT_accept_step(nullptr));
  EXPECT_EQ(0, KT_session_reused(nullptr));
  // Starts at 5, so the 0 below proves that the count is written even when the connection is null.
  int32_t count = 5;
  char byte;
  EXPECT_EQ(-1, KT_read_nowait(nullptr, &byte, 1, &count));
  EXPECT_EQ(0, count);
  EXPECT_EQ(-1, KT_read_nowait(&conn, &byte, 0, &count));
  EXPECT_EQ(-1, KT_write_nowait(&conn, nullptr, 1, &count));
  // With no place for the count the call must fail rather than write through the null pointer.
  EXPECT_EQ(-1, KT_write_nowait(&conn, &byte, 1, nullptr));
  KT_server_context_free(nullptr);
  close_socket(sv[1]);
}

}  // namespace
