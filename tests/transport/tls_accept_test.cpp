// KT_accept against real TLS clients on loopback: openssl s_client and an
// OpenSSL client inside the test, with certificates made for the test.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <zul.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "peers.h"
#include "tls_server_fixture.h"
#include "transport/connection.h"
#include "transport/http_head.h"

using namespace zul::test;

namespace {

// One KT_accept on a loopback listener, on a thread of its own; WORK runs
// on the accepted connection before it is closed.
class AcceptingServer {
 public:
  using Work = std::function<void(KT_conn&)>;
  // Starts the accepting thread at once. The listener already exists by then, so port() can be
  // given to a client straight after construction. WORK is copied into the thread, but whatever it
  // captured by reference must outlive the join.
  explicit AcceptingServer(Work work = {}) {
    thread_ = std::thread([this, work] {
      // A SIGPIPE from the library's own sends must still end the test.
      allow_broken_pipe_signal();
      int fd = listener_.accept_one(20000);
      if (fd < 0) return;
      // The descriptor number alone cannot show whether a socket was closed. Its identity is taken
      // before KT_accept and again after a refusal, and a difference means that the accepted
      // socket no longer sits behind that number.
      before = socket_identity(fd);
      result = KT_accept(fd, &conn);
      if (result == 1) {
        // The version and the pointers are looked at here because KT_close empties the record
        // before join() returns.
        tls_version = SSL_version(conn.tls_connection);
        accepted_sock_matches = conn.sock == fd && conn.tls_context != nullptr;
        if (work) work(conn);
      } else {
        after = socket_identity(fd);
        record_empty = conn.sock == -1 && conn.tls_connection == nullptr && conn.tls_context == nullptr;
      }
      // This runs after a refusal as well, so KT_close has to cope with the empty record that a
      // failed KT_accept leaves.
      KT_close(&conn);
      KT_thread_cleanup();
    });
  }
  // A test that stops early at a failed ASSERT still waits for the thread here. Destroying a
  // std::thread that is still joinable would end the whole program.
  ~AcceptingServer() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return listener_.port; }

  // The server thread writes these results without a lock, so a test may read them only after
  // join(). A result of 0 means that no connection was accepted within the wait, as the tests
  // expect either 1 or -1 from KT_accept.
  int result = 0;
  uint64_t before = 0, after = 0;
  bool record_empty = false;
  bool accepted_sock_matches = false;
  int tls_version = 0;
  KT_conn conn{};

 private:
  // The listener is declared before the thread, so it is built first and destroyed last.
  Listener listener_;
  std::thread thread_;
};

// Reads through KT_read until TEXT's length has arrived.
std::string read_text(KT_conn& c, size_t n) {
  std::string got;
  char buf[256];
  while (got.size() < n) {
    // Asks for no more than is missing. With n = 5 and "ping" plus its newline on the way, the
    // loop ends after those five bytes, whether they come in one read or several. An early close
    // gives back a shorter text.
    int r = KT_read(&c, buf, int(std::min(sizeof buf, n - got.size())));
    if (r <= 0) break;
    got.append(buf, size_t(r));
  }
  return got;
}

std::vector<std::string> s_client(uint16_t port, std::vector<std::string> extra) {
  // The command runs under timeout, so a client that hangs is ended after 20 seconds and cannot
  // block the test in wait_exit. The caller's extra arguments go last.
  std::vector<std::string> argv = {"timeout", "20", "openssl", "s_client", "-connect",
                                   "127.0.0.1:" + std::to_string(port), "-quiet", "-CAfile",
                                   tls_material().path("ca.crt")};
  // "@name" stands for a file of the generated material.
  for (auto& a : extra)
    argv.push_back(a.rfind('@', 0) == 0 ? tls_material().path(a.substr(1)) : a);
  return argv;
}

// A certificate that the server's CA file vouches for. s_client replaces the "@" names with paths
// of the material.
const std::vector<std::string> kTrustedCert = {"-cert", "@client.crt", "-key", "@client.key"};

class TlsAccept : public TlsServerTest {};

TEST_F(TlsAccept, TrustedClientCertificateMovesDataBothWaysThroughTls) {
  tls_material().install_server_files();
  std::string received;
  // Starts at -1 so that the expected 0 proves that KT_pending was really asked. After the five
  // bytes are read, no decrypted data may be left waiting.
  int pending_after_read = -1;
  AcceptingServer server([&](KT_conn& c) {
    received = read_text(c, 5);
    pending_after_read = KT_pending(&c);
    KT_write(&c, "pong\n", 5);
  });
  auto args = s_client(server.port(), kTrustedCert);
  ChildProcess client(args);
  ASSERT_TRUE(client.started());
  ASSERT_TRUE(client.write_input("ping\n"));
  EXPECT_NE(std::string::npos, client.read_until("pong\n").find("pong\n"));
  // Joining first makes the server's fields and the captured variables readable. It also means
  // KT_close has run, which the last two checks rely on.
  server.join();
  client.wait_exit();

  EXPECT_EQ(1, server.result);
  EXPECT_TRUE(server.accepted_sock_matches);
  EXPECT_GE(server.tls_version, TLS1_2_VERSION);
  EXPECT_EQ("ping\n", received);
  EXPECT_EQ(0, pending_after_read);
  EXPECT_EQ(-1, server.conn.sock);  // closed: the record is empty again
  EXPECT_EQ(nullptr, server.conn.tls_connection);
}

struct RefusedCase {
  const char* name;
  std::vector<std::string> client_args;
  const char* reason;  // in the error text that the server writes
};
// GoogleTest finds this by its name and argument types and uses it to show the parameter, so a
// failure names the case and not the raw bytes of the struct.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class TlsRefused : public TlsAccept, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(TlsRefused, HandshakeFailsAndTheSocketIsClosed) {
  tls_material().install_server_files();
  // Standard error is captured before the server starts and restored after it is joined, so what
  // KT_accept reports falls wholly inside the capture.
  CaptureFd err(2);
  AcceptingServer server;
  ChildProcess client(s_client(server.port(), GetParam().client_args));
  ASSERT_TRUE(client.started());
  server.join();
  err.restore();
  EXPECT_GE(client.wait_exit(), 0) << "the client ends once the server has closed";

  EXPECT_EQ(-1, server.result);
  EXPECT_TRUE(server.record_empty);
  // A nonzero identity shows that a connection was accepted and examined at all. Without this
  // check, the comparison that follows could pass for the wrong reason.
  EXPECT_NE(0u, server.before);
  EXPECT_NE(server.before, server.after) << "the accepted socket must be closed";
  EXPECT_NE(std::string::npos, err.text().find(GetParam().reason))
      << "the TLS error queue goes to standard error: " << err.text();
}

// The reasons are OpenSSL's own error texts, so each case checks why the handshake failed and not
// merely that it did. The two version cases present the trusted certificate, which leaves the
// protocol or the cipher as the cause of the refusal.
INSTANTIATE_TEST_SUITE_P(
    Clients, TlsRefused,
    ::testing::Values(
        RefusedCase{"NoCertificate", {}, "peer did not return a certificate"},
        RefusedCase{"CertificateFromAnotherCa",
                    {"-cert", "@stranger.crt", "-key", "@stranger.key"},
                    "certificate verify failed"},
        // SECLEVEL=0 lets the client offer TLS 1.1, so the refusal is the server's.
        RefusedCase{"Tls11Only",
                    {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0", "-cert", "@client.crt", "-key",
                     "@client.key"},
                    "unsupported protocol"},
        // TLS 1.2 without ephemeral key exchange and AEAD is not agreed.
        RefusedCase{"Tls12CbcSha1",
                    {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA", "-cert", "@client.crt", "-key",
                     "@client.key"},
                    "no shared cipher"}),
    [](const auto& info) { return std::string(info.param.name); });

// The pass phrase of an enciphered key comes from ZUL_SERVER_KEY_PASSPHRASE.
struct PassphraseCase {
  const char* name;
  const char* phrase;  // nullptr: unset
  int expected;
};
void PrintTo(const PassphraseCase& c, std::ostream* os) { *os << c.name; }

class TlsPassphrase : public TlsAccept, public ::testing::WithParamInterface<PassphraseCase> {};

TEST_P(TlsPassphrase, KeyLoadsOnlyWithTheConfiguredPhrase) {
  tls_material().install_server_files("server_protected.key");
  // A null phrase leaves the variable alone, which keeps "Unset" a different case from "Empty",
  // where it is set to an empty string.
  if (GetParam().phrase != nullptr) set_env("ZUL_SERVER_KEY_PASSPHRASE", GetParam().phrase);
  CaptureFd err(2);
  CaptureFd out(1);
  std::string received;
  AcceptingServer server([&](KT_conn& c) {
    received = read_text(c, 4);
    KT_write(&c, "ok", 2);
  });
  TlsClient client(server.port(), tls_material().path("client.crt"),
                   tls_material().path("client.key"), tls_material().path("ca.crt"));
  bool shook = client.handshake();
  // Data is exchanged only after a completed handshake. When the key does not load, KT_accept
  // returns -1, WORK does not run, and the client must see its handshake fail too.
  if (shook) {
    client.write_all("data");
    EXPECT_EQ("ok", client.read_exactly(2));
  }
  server.join();
  err.restore();
  out.restore();
  EXPECT_EQ(GetParam().expected, server.result);
  EXPECT_EQ(GetParam().expected == 1, shook);
  if (GetParam().expected == 1) {
    EXPECT_EQ("data", received);
  }
  // The phrase is never written anywhere.
  EXPECT_EQ(std::string::npos, err.text().find(TlsMaterial::kPassphrase));
  EXPECT_EQ(std::string::npos, out.text().find(TlsMaterial::kPassphrase));
}

INSTANTIATE_TEST_SUITE_P(Phrases, TlsPassphrase,
                         ::testing::Values(PassphraseCase{"Right", TlsMaterial::kPassphrase, 1},
                                           PassphraseCase{"Wrong", "not the phrase", -1},
                                           PassphraseCase{"Unset", nullptr, -1},
                                           PassphraseCase{"Empty", "", -1},
                                           PassphraseCase{"Prefix", "correct horse 4", -1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without the full set of credentials no handshake is attempted.
struct CredentialCase {
  const char* name;
  // Runs after the full set has been installed and damages one part of it, so each case differs
  // from a working setup in a single file.
  std::function<void()> prepare;
};
void PrintTo(const CredentialCase& c, std::ostream* os) { *os << c.name; }

class TlsCredentials : public TlsAccept, public ::testing::WithParamInterface<CredentialCase> {};

TEST_P(TlsCredentials, IncompleteCredentialsRefuseBeforeTheHandshake) {
  tls_material().install_server_files();
  GetParam().prepare();
  CaptureFd err(2);
  AcceptingServer server;
  TlsClient client(server.port(), tls_material().path("client.crt"),
                   tls_material().path("client.key"), tls_material().path("ca.crt"));
  // The client's own certificate is the trusted one, so the failure has to come from the server's
  // files.
  EXPECT_FALSE(client.handshake());
  server.join();
  err.restore();
  EXPECT_EQ(-1, server.result);
  EXPECT_NE(server.before, server.after);
  EXPECT_FALSE(err.text().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Files, TlsCredentials,
    ::testing::Values(
        CredentialCase{"NoCertificate", [] { std::filesystem::remove("server.crt"); }},
        CredentialCase{"NoKey", [] { std::filesystem::remove("server.key"); }},
        CredentialCase{"NoCaCertificates", [] { std::filesystem::remove("cacert.pem"); }},
        CredentialCase{"KeyOfAnotherCertificate",
                       [] {
                         // The new key is readable and well formed but belongs to the client's
                         // certificate, so loading it works and only the match with server.crt can
                         // fail.
                         std::filesystem::remove("server.key");
                         write_file("server.key", read_file(tls_material().path("client.key")));
                       }},
        CredentialCase{"CaFileNotPem", [] { write_file("cacert.pem", {'n', 'o', '\n'}); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TlsAccept, PlainBytesAfterTheHandshakeAreRefused) {
  tls_material().install_server_files();
  int read_result = 0;
  AcceptingServer server([&](KT_conn& c) {
    char buf[64];
    read_result = KT_read(&c, buf, sizeof buf);
  });
  TlsClient client(server.port(), tls_material().path("client.crt"),
                   tls_material().path("client.key"), tls_material().path("ca.crt"));
  ASSERT_TRUE(client.handshake());
  const char plain[] = "POST /muvupdate HTTP/1.1\r\n\r\n";
  // Sent on the raw socket, past the client's TLS layer. The server's TLS code takes the first
  // byte, 'P' (0x50), as a record type, and no TLS record has that type, so KT_read must report an
  // error and not hand out the text. The - 1 leaves out the terminating zero.
  ASSERT_EQ(long(sizeof plain - 1), send_some(client.socket(), plain, sizeof plain - 1));
  server.join();
  EXPECT_EQ(1, server.result);
  EXPECT_LT(read_result, 0);
}

TEST_F(TlsAccept, WritingToAClientThatWentAwayFailsWithoutSignal) {
  tls_material().install_server_files();
  std::promise<void> client_gone;
  int last_write = 1;
  // The future is shared because std::function needs a copyable callable, and a plain std::future
  // can only be moved.
  AcceptingServer server([&, gone = client_gone.get_future().share()](KT_conn& c) {
    // Holds back the first write until the client object is destroyed, since writes made earlier
    // would reach a live peer.
    gone.wait();
    const std::string block(4096, 'x');
    // The first write can still succeed, because the system accepts the bytes before the peer's
    // reset arrives. Hence the repeats, at most 100 * 4096 = 409600 bytes, ending at the first
    // result that is not positive.
    for (int i = 0; i < 100 && last_write > 0; ++i)
      last_write = KT_write(&c, block.data(), int(block.size()));
  });
  {
    // TLS 1.2: nothing unread is left behind, so the close is a FIN, a write
    // draws a reset and the write after that meets EPIPE.
    TlsClient client(server.port(), tls_material().path("client.crt"),
                     tls_material().path("client.key"), tls_material().path("ca.crt"), true);
    ASSERT_TRUE(client.handshake());
  }
  // Comes after the inner block, whose end destroys the client and closes its socket.
  client_gone.set_value();
  server.join();
  EXPECT_EQ(1, server.result);
  EXPECT_LT(last_write, 0);
}

TEST_F(TlsAccept, CloseNotifyReadsAsCleanCloseAndIsAnswered) {
  tls_material().install_server_files();
  // The start value -99 cannot be mistaken for the clean close, which KT_read reports as 0.
  int read_result = -99, mapped = 0;
  AcceptingServer server([&](KT_conn& c) {
    char buf[16];
    read_result = KT_read(&c, buf, sizeof buf);
    mapped = read_result == 0 ? ZUL_E_CLOSED : 0;
  });
  TlsClient client(server.port(), tls_material().path("client.crt"),
                   tls_material().path("client.key"), tls_material().path("ca.crt"));
  ASSERT_TRUE(client.handshake());
  client.shutdown();
  server.join();
  EXPECT_EQ(0, read_result);
  EXPECT_EQ(ZUL_E_CLOSED, mapped);
  // KT_close answered the close notification: the client's read ends cleanly.
  EXPECT_EQ("", client.read_exactly(1));
}

// Counterpart to the clean close: here the TCP stream ends without a TLS close notification. The
// three bytes sent before the cut are still delivered, and the next conn_read gives ZUL_E_FAIL, so
// a truncated transfer cannot pass for a finished one.
TEST_F(TlsAccept, ConnReadOverTlsMapsACutStreamToFailure) {
  tls_material().install_server_files();
  int first = 0, second = 0;
  AcceptingServer server([&](KT_conn& c) {
    char buf[16];
    first = zul::transport::conn_read(&c, buf, sizeof buf);
    second = zul::transport::conn_read(&c, buf, sizeof buf);
  });
  TlsClient client(server.port(), tls_material().path("client.crt"),
                   tls_material().path("client.key"), tls_material().path("ca.crt"));
  ASSERT_TRUE(client.handshake());
  ASSERT_TRUE(client.write_all("abc"));
  shutdown_sending(client.socket());  // TCP close without close notification
  server.join();
  EXPECT_EQ(3, first);
  EXPECT_EQ(ZUL_E_FAIL, second);
}

TEST_F(TlsAccept, HeadsTravelInsideTls) {
  tls_material().install_server_files();
  int request_verdict = 0, body_bytes = 0, answered = 0;
  AcceptingServer server([&](KT_conn& c) {
    request_verdict = zul::transport::read_request_head(&c);
    // The body was sent in the same write as the head, so reading four bytes here shows that
    // read_request_head stopped at the blank line and took nothing beyond it.
    body_bytes = int(read_text(c, 4).size());
    answered = zul::transport::write_response_head(&c, 2);
    KT_write(&c, "OK", 2);
  });
  TlsClient client(server.port(), tls_material().path("client.crt"),
                   tls_material().path("client.key"), tls_material().path("ca.crt"));
  ASSERT_TRUE(client.handshake());
  ASSERT_TRUE(client.write_all("POST /muvupdate HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody"));
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 2\r\n"
      "Cache-Control: no-cache\r\n\r\n";
  EXPECT_EQ(head + "OK", client.read_exactly(head.size() + 2));
  server.join();
  EXPECT_EQ(1, request_verdict);
  EXPECT_EQ(4, body_bytes);
  // write_response_head returns the number of head bytes it wrote, without the two body bytes that
  // KT_write sends afterwards.
  EXPECT_EQ(int(head.size()), answered);
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// The credential files are looked for in the working directory first and
// in the program's directory last, each file on its own.  A copy of this
// test program is run from a directory that holds credentials, in a
// working directory that may hold some of its own.
struct PlacementCase {
  const char* name;
  std::vector<std::string> in_program_dir;  // "target=source" from the material
  std::vector<std::string> in_working_dir;
  int expected;
};
void PrintTo(const PlacementCase& c, std::ostream* os) { *os << c.name; }

class TlsCredentialPlaces : public TlsAccept, public ::testing::WithParamInterface<PlacementCase> {};

void place(const std::string& dir, const std::vector<std::string>& files) {
  for (const auto& f : files) {
    // Splits "target=source" at the equals sign. For "cacert.pem=otherca.crt" eq is 10, so
    // otherca.crt is copied from the material under the name cacert.pem.
    const size_t eq = f.find('=');
    fs::copy_file(tls_material().path(f.substr(eq + 1)), dir + "/" + f.substr(0, eq));
  }
}

TEST_P(TlsCredentialPlaces, EachFileIsResolvedOnItsOwn) {
  const std::string bin = dir_.path() + "/bin", work = dir_.path() + "/work";
  fs::create_directory(bin);
  fs::create_directory(work);
  const std::string program = this_program();
  ASSERT_FALSE(program.empty());
  // The extension is kept because Windows needs .exe to run the copy.
  const std::string copy = bin + "/copy_of_test" + fs::path(program).extension().string();
  fs::copy_file(program, copy);
  place(bin, GetParam().in_program_dir);
  place(work, GetParam().in_working_dir);
  const std::string log = dir_.path() + "/helper.log";
  // The filter limits the copy to TlsAcceptOnce, so it does not start this test again. Exit status
  // 0 means that the accept ended as expected, which for an expected -1 is a refusal.
  EXPECT_EQ(0, run_program(copy, {"--gtest_filter=TlsAcceptOnce.*"}, work,
                           {{"ZUL_TEST_MATERIAL_DIR", tls_material().dir},
                            {"ZUL_TEST_EXPECT_ACCEPT", std::to_string(GetParam().expected)}},
                           log, 60))
      << zul::test::read_text(log);
}

// In "WorkingDirectoryWins" both directories hold a cacert.pem. The one in the working directory
// is of another CA, so the otherwise trusted client is refused, which shows which file was used.
// "SplitBetweenBoth" works only if a file missing from one place is looked up in the other by
// itself.
INSTANTIATE_TEST_SUITE_P(
    Places, TlsCredentialPlaces,
    ::testing::Values(
        PlacementCase{"AllInProgramDirectory",
                      {"server.crt=server.crt", "server.key=server.key", "cacert.pem=ca.crt"},
                      {},
                      1},
        PlacementCase{"WorkingDirectoryWins",
                      {"server.crt=server.crt", "server.key=server.key", "cacert.pem=ca.crt"},
                      {"cacert.pem=otherca.crt"},
                      -1},
        PlacementCase{"SplitBetweenBoth",
                      {"cacert.pem=ca.crt"},
                      {"server.crt=server.crt", "server.key=server.key"},
                      1},
        PlacementCase{"NowhereToBeFound", {}, {}, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// The part that runs in the copy: one accept against a trusted client.
TEST(TlsAcceptOnce, FromTheWorkingDirectoryAsItIs) {
  // The variable is set by the parent test for the copy. In an ordinary run of the whole suite it
  // is missing and this test skips itself.
  const char* expected = std::getenv("ZUL_TEST_EXPECT_ACCEPT");
  if (expected == nullptr) GTEST_SKIP() << "run by TlsCredentialPlaces";
  tls_material();
  AcceptingServer server;
  TlsClient client(server.port(), tls_material().path("client.crt"),
                   tls_material().path("client.key"), tls_material().path("ca.crt"));
  const bool shook = client.handshake();
  server.join();
  EXPECT_EQ(std::atoi(expected), server.result);
  // A refused client certificate shows on the server's side only: with
  // TLS 1.3 the client has finished its part by then.
  if (std::atoi(expected) == 1) {
    EXPECT_TRUE(shook);
  }
}

}  // namespace
