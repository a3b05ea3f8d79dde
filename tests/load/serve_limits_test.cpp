// `zul serve` as an attacker or a careless client meets it, on loopback:
// whole-phase deadlines that trickling bytes cannot stretch, thousands of
// idle connections that do not delay an exchange, request and connection
// limits, no request files, answers that arrive whole, health and drain,
// PROXY headers, the JSON access log and the served root's symlinks;
// connections that carry one request after another.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zul.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "package_bytes.h"
#include "request_bytes.h"
#include "peers.h"
#include "serve_process.h"
#include "serve_stream.h"
#include "support/process_stats.h"
#include "support/test_support.h"

namespace zul::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void send_all(int fd, const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += size_t(n);
  }
}

// The status code of an HTTP answer, or 0 when none came.
int status_of(const std::string& head) {
  if (head.rfind("HTTP/1.1 ", 0) != 0) return 0;
  return std::atoi(head.c_str() + 9);
}

// Sends BYTES on a new connection and reads one answer.
int ask(uint16_t port, const Bytes& bytes, HttpMessage* out = nullptr) {
  int fd = connect_loopback(port);
  if (fd < 0) return -1;
  send_all(fd, bytes);
  HttpMessage m;
  const bool got = read_http_message(fd, m, 20000);
  ::close(fd);
  if (out) *out = m;
  return got ? status_of(m.head) : 0;
}

// Sends BYTES on a new connection and reads the head of its answer only.
int answer_status(uint16_t port, const Bytes& bytes) {
  int fd = connect_loopback(port);
  if (fd < 0) return -1;
  send_all(fd, bytes);
  std::string head;
  const auto t0 = Clock::now();
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192 && seconds_since(t0) < 20) {
    const int ready = poll_readable(fd, 100);
    if (ready < 0) break;
    if (ready == 0) continue;
    char buf[512];
    const long n = recv_some(fd, buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, size_t(n));
  }
  ::close(fd);
  return status_of(head);
}

Bytes http_post(const Bytes& body, uint64_t content_length) {
  std::string head = "POST /muvupdate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                     std::to_string(content_length) + "\r\n\r\n";
  return concat({to_bytes(head), body});
}

// Files in the service's working directories below TMPDIR.
std::vector<std::string> work_files(const std::string& tmpdir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& work : fs::directory_iterator(tmpdir, ec))
    for (const auto& f : fs::directory_iterator(work.path(), ec)) out.push_back(f.path().filename().string());
  return out;
}

class ServeLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory("root");
    object_ = packed_object("DFSA", pattern_bytes(20000, 21));
    write_file("root/a.obj", object_);
    write_file("root/notes.txt", to_bytes("maintenance on sunday\n"));
    write_file("root/manifest.json", to_bytes(R"({"notes.txt": "SRVI"})"));
    fs::create_directory("tmp");
    good_ = request_bytes("Update", "");
    ASSERT_FALSE(good_.empty());
  }

  std::unique_ptr<ServeProcess> start(std::vector<std::string> extra, const std::string& root = "root") {
    auto p = start_serve(dir_.path(), dir_.path() + "/" + root, extra, &port_);
    EXPECT_NE(port_, 0) << p->log();
    return p;
  }

  TempDir dir_;
  Bytes object_;
  Bytes good_;
  uint16_t port_ = 0;
};

// A peer that trickles a byte now and then is closed when its phase's
// whole deadline has passed, however often bytes come.
TEST_F(ServeLimits, TricklingPeersAreClosedAtTheWholePhaseDeadline) {
  auto s = start({"--head-timeout", "1", "--body-timeout", "1", "--body-min-rate", "1"});
  struct Case {
    const char* what;
    Bytes prefix;     // sent at once
    double expected;  // seconds until the service closes
  };
  // The body of 1024 bytes at 1 KiB/s gets 1 s on top of its base second.
  const Case cases[] = {
      {"head", to_bytes("POST /muvupdate HTTP/1.1\r\n"), 1.0},
      {"body", http_post({}, 1024), 2.0},
  };
  for (const Case& c : cases) {
    int fd = connect_loopback(port_);
    ASSERT_GE(fd, 0);
    send_all(fd, c.prefix);
    const auto t0 = Clock::now();
    bool closed = false;
    // A byte every 100 ms: a per-read time-out would never fire.
    for (int i = 0; i < 100 && !closed; ++i) {
      if (::send(fd, "X", 1, MSG_NOSIGNAL) != 1) closed = true;
      char b;
      if (recv(fd, &b, 1, MSG_DONTWAIT) == 0) closed = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const double held = seconds_since(t0);
    ::close(fd);
    EXPECT_TRUE(closed) << c.what;
    EXPECT_GE(held, c.expected - 0.3) << c.what;
    EXPECT_LT(held, c.expected + 1.5) << c.what;
  }
  EXPECT_EQ(ask(port_, good_), 200);
  EXPECT_EQ(s->stop(20000), 0);
  EXPECT_NE(s->log().find("the head did not arrive in time"), std::string::npos) << s->log();
  EXPECT_NE(s->log().find("the body did not arrive in time"), std::string::npos) << s->log();
}

// A client cut at the response deadline gives its connection's slot back
// at once, while it still holds its socket (the cut itself and its timing:
// BulkObjectsArriveExactlyAndAStalledReaderIsCutAtTheResponseDeadline).
TEST_F(ServeLimits, AClientCutAtTheResponseDeadlineGivesItsSlotBack) {
  constexpr size_t kBig = 16u << 20;  // far more than the socket buffers hold
  fs::create_directory("bigroot");
  write_file("bigroot/big.obj", stored_object("DFSA", pattern_bytes(kBig, 5)));
  auto s = start({"--response-timeout", "0.5", "--response-min-rate", "16384", "--max-connections", "1"}, "bigroot");
  const int fd = connect_loopback(port_);
  ASSERT_GE(fd, 0);
  const int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  send_all(fd, good_);
  bool cut = false;
  for (int i = 0; i < 200 && !cut; ++i) {  // 10 s at most
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cut = s->log().find("response deadline passed") != std::string::npos;
  }
  ASSERT_TRUE(cut) << s->log();
  // The only slot is free again: a new client is served, not closed at once.
  // Its answer's head is enough to show it; the body would take this test
  // longer than the response deadline under valgrind.
  EXPECT_EQ(answer_status(port_, good_), 200) << s->log();
  const Bytes got = read_until_closed(fd, 10000);
  ::close(fd);
  EXPECT_LT(got.size(), kBig);
  EXPECT_EQ(s->stop(20000), 0);
}

// Plain files that no manifest entry names are counted in one line at
// start; hidden files, directories and the manifest itself are not plain
// files of the root.
TEST_F(ServeLimits, PlainFilesOutsideTheManifestAreCountedAtStart) {
  struct Case {
    int unlisted;
    const char* line;  // nullptr: no such line
  };
  const Case cases[] = {{0, nullptr},
                        {1, "1 plain file skipped: not in manifest.json"},
                        {3, "3 plain files skipped: not in manifest.json"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unlisted);
    const std::string root = "count" + std::to_string(c.unlisted);
    fs::create_directories(root + "/sub");
    write_file(root + "/a.obj", object_);
    write_file(root + "/listed.txt", to_bytes("listed\n"));
    write_file(root + "/.hidden", to_bytes("hidden\n"));
    write_file(root + "/manifest.json", to_bytes(R"({"listed.txt": "SRVI"})"));
    for (int i = 0; i < c.unlisted; ++i) write_file(root + "/extra" + std::to_string(i) + ".txt", to_bytes("x\n"));
    fs::remove(dir_.path() + "/serve.log");
    auto s = start({}, root);
    const std::string log = s->log();
    EXPECT_EQ(s->stop(20000), 0);
    if (c.line != nullptr) {
      EXPECT_EQ(count_of(log, c.line), 1u) << log;
    }
    EXPECT_EQ(count_of(log, "skipped: not in manifest.json"), c.line ? 1u : 0u) << log;
  }
}

// Plain files named by the manifest are packed into object files at start,
// not into memory: a large one costs the idle service no more memory than a
// small one does, and its object goes out whole.
TEST_F(ServeLimits, LargePlainFilesArePackedToDiskNotMemory) {
  constexpr size_t kLarge = 32u << 20;
  struct Case {
    const char* root;
    size_t size;
  };
  int64_t idle_kib[2] = {-1, -1};
  const Case cases[] = {{"smallplain", 1000}, {"largeplain", kLarge}};
  for (int i = 0; i < 2; ++i) {
    fs::create_directory(cases[i].root);
    write_file(std::string(cases[i].root) + "/data.bin", pattern_bytes(cases[i].size, 7));
    write_file(std::string(cases[i].root) + "/manifest.json", to_bytes(R"({"data.bin": "DFSA"})"));
    fs::remove(dir_.path() + "/serve.log");  // the next start-up line is this service's
    auto s = start({}, cases[i].root);
    idle_kib[i] = status_kib(s->pid(), "VmRSS");
    if (cases[i].size == kLarge) {
      HttpMessage m;
      EXPECT_EQ(ask(port_, good_, &m), 200);
      EXPECT_GT(m.body.size(), kLarge);
    }
    EXPECT_EQ(s->stop(20000), 0);
  }
  std::printf("[   memory ] idle service RSS: %lld KiB with a 1000-byte plain file, %lld KiB with 32 MiB\n",
              static_cast<long long>(idle_kib[0]), static_cast<long long>(idle_kib[1]));
  ASSERT_GT(idle_kib[0], 0);
  EXPECT_LT(idle_kib[1] - idle_kib[0], 8 * 1024);
}

// 2,000 connections that say nothing or trickle neither delay legitimate
// exchanges nor cost much memory.
TEST_F(ServeLimits, TwoThousandSlowConnectionsDoNotDelayAnExchange) {
  auto s = start({"--max-connections-per-client", "0"});
  const int64_t rss_start = status_kib(s->pid(), "VmRSS");
  std::vector<int> idle;
  for (int i = 0; i < 2000; ++i) {
    int fd = connect_loopback(port_);
    if (fd < 0) break;
    if (i % 2 == 1) send_all(fd, to_bytes("POST /muvupdate HTTP/1.1\r\nContent-Le"));
    idle.push_back(fd);
  }
  ASSERT_EQ(idle.size(), 2000u);
  std::vector<double> took;
  for (int i = 0; i < 20; ++i) {
    const auto t0 = Clock::now();
    EXPECT_EQ(ask(port_, good_), 200);
    took.push_back(seconds_since(t0));
  }
  const int64_t rss_held = status_kib(s->pid(), "VmRSS");
  std::sort(took.begin(), took.end());
  std::printf("[   limits ] 2000 slow connections held: exchanges %.1f ms median, %.1f ms slowest; "
              "service RSS %lld KiB before, %lld KiB with them\n",
              took[took.size() / 2] * 1000, took.back() * 1000, static_cast<long long>(rss_start),
              static_cast<long long>(rss_held));
  EXPECT_LT(took.back(), 1.0);
  EXPECT_LT(rss_held - rss_start, 64 * 1024);
  for (int fd : idle) ::close(fd);
  EXPECT_EQ(s->stop(20000), 0);
}

// Over a limit the service answers 413 (or 400 for a body that is not what
// its head says) without reading on, and goes on serving.
TEST_F(ServeLimits, RequestsOverALimitAreRefusedAndTheServiceGoesOn) {
  auto s = start({"--max-body", "64", "--max-objects", "3", "--max-request-memory", "8"});
  const Bytes command = command_object("ZULC", "Command=Update|Protocol=2.0\r\n");
  const Bytes small = stored_object("DFSA", pattern_bytes(100, 3));
  Bytes four = package({command, small, small, small});
  Bytes big_command = package({command_object("ZULC", "Command=Update|Note=" + std::string(9000, 'n') + "\r\n")});
  Bytes short_package = package({command, small});
  short_package.resize(short_package.size() - 10);
  struct Case {
    const char* what;
    Bytes bytes;
    int status;
  };
  const Case cases[] = {
      {"body over --max-body", http_post({}, 65 * 1024), 413},
      {"objects over --max-objects", http_post(four, four.size()), 413},
      {"command over --max-request-memory", http_post(big_command, big_command.size()), 413},
      {"package longer than its body", http_post(short_package, short_package.size()), 400},
      {"Content-Length 10, then much more", http_post(Bytes(256 * 1024, 'x'), 10), 400},
      {"no Content-Length", to_bytes("POST /muvupdate HTTP/1.1\r\n\r\n"), 411},
      {"head too long", to_bytes("POST /muvupdate HTTP/1.1\r\nX: " + std::string(9000, 'h') + "\r\n\r\n"), 431},
      {"not an update", to_bytes("GET / HTTP/1.1\r\n\r\n"), 400},
      {"target port 0", to_bytes("POST http://h:0/muvupdate HTTP/1.1\r\nContent-Length: 5\r\n\r\n"), 400},
      {"target port 65536", to_bytes("POST http://h:65536/muvupdate HTTP/1.1\r\nContent-Length: 5\r\n\r\n"), 400},
      {"target port not a number", to_bytes("POST http://h:8x/muvupdate HTTP/1.1\r\nContent-Length: 5\r\n\r\n"), 400},
  };
  for (const Case& c : cases) {
    const auto t0 = Clock::now();
    EXPECT_EQ(ask(port_, c.bytes), c.status) << c.what;
    EXPECT_LT(seconds_since(t0), 5.0) << c.what;
  }
  EXPECT_EQ(ask(port_, good_), 200);
  EXPECT_EQ(s->stop(20000), 0);
  EXPECT_EQ(count_of(s->log(), "-> 413 Payload Too Large"), 3u) << s->log();
}

// Objects that a request carries are never written to disk: the service
// answers from its catalogue, so it lets their payloads pass.
TEST_F(ServeLimits, RequestObjectsAreNotWrittenToDisk) {
  auto s = start({});
  write_file("attach.obj", stored_object("DFSA", pattern_bytes(2 << 20, 5)));
  const Bytes with_object = request_bytes("Update", dir_.path() + "/attach.obj");
  ASSERT_FALSE(with_object.empty());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ask(port_, with_object), 200);
  // Nothing while a request is half-way in, and nothing once it is cut off.
  int fd = connect_loopback(port_);
  send_all(fd, Bytes(with_object.begin(), with_object.begin() + with_object.size() / 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(work_files(dir_.path() + "/tmp").empty());
  ::close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(work_files(dir_.path() + "/tmp").empty());
  EXPECT_EQ(s->stop(20000), 0);
}

// Past the cap on one client's connections a new one is closed at once.
TEST_F(ServeLimits, ConnectionsOfOneClientAreCapped) {
  auto s = start({"--max-connections-per-client", "2"});
  int a = connect_loopback(port_), b = connect_loopback(port_);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int c = connect_loopback(port_);
  timeval tv{5, 0};
  setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto t0 = Clock::now();
  char byte;
  EXPECT_LE(recv(c, &byte, 1, 0), 0);
  EXPECT_LT(seconds_since(t0), 1.0);
  ::close(c);
  ::close(a);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(ask(port_, good_), 200);
  ::close(b);
  EXPECT_EQ(s->stop(20000), 0);
  EXPECT_NE(s->log().find("open connections of one client is reached"), std::string::npos) << s->log();
}

// A large answer to a client that sent more than its request arrives
// whole: the service closes its side and reads on before it closes.
TEST_F(ServeLimits, AnAnswerArrivesWholeWhenTheClientSentMore) {
  fs::create_directory("bulk");
  const Bytes bulk = stored_object("DFSA", pattern_bytes(8 << 20, 9));
  write_file("bulk/big.obj", bulk);
  auto s = start({}, "bulk");
  for (int round = 0; round < 4; ++round) {
    int fd = connect_loopback(port_);
    ASSERT_GE(fd, 0);
    send_all(fd, concat({good_, Bytes(200 * 1024, 'j')}));
    HttpMessage m;
    ASSERT_TRUE(read_http_message(fd, m, 20000)) << "round " << round;
    ::close(fd);
    EXPECT_EQ(status_of(m.head), 200);
    ASSERT_GT(m.body.size(), bulk.size());
    EXPECT_TRUE(std::equal(bulk.begin(), bulk.end(), m.body.end() - bulk.size())) << "round " << round;
  }
  EXPECT_EQ(s->stop(20000), 0);
}

bool contains(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// A client may send its requests one after another on one connection
// (HTTP/1.1 unless it says "Connection: close", HTTP/1.0 only with
// "keep-alive"), pipelined too; the last request a connection may carry is
// answered with "Connection: close" and the connection ends; an idle one
// ends at its time-out; every request gets its own log line, none lost
// when the service stops.  The same through TLS, where every end is a
// clean one (the close notification first).
class ServeKeepAlive : public ServeLimits, public ::testing::WithParamInterface<bool> {
 protected:
  // With RUN_DIR, the service has a directory (and so a log) of its own.
  std::unique_ptr<ServeProcess> start_kept(std::vector<std::string> extra, const std::string& root = "root",
                                           const std::string& run_dir = "") {
    if (GetParam()) {
      signal(SIGPIPE, SIG_IGN);  // OpenSSL writes with write()
      const TlsMaterial& m = tls_material();
      tls_ = tls_client_context();
      extra.insert(extra.end(), {"--tls", "--cert", m.path("server.crt"), "--key", m.path("server.key"), "--ca",
                                 m.path("ca.crt")});
    }
    if (run_dir.empty()) return start(extra, root);
    const std::string dir = dir_.path() + "/" + run_dir;
    fs::create_directories(dir + "/tmp");
    auto p = start_serve(dir, dir_.path() + "/" + root, extra, &port_);
    EXPECT_NE(port_, 0) << p->log();
    return p;
  }
  std::unique_ptr<ServeStream> connect() {
    auto stream = std::make_unique<ServeStream>(port_, tls_.get());
    EXPECT_TRUE(stream->ok());
    return stream;
  }
  TlsContext tls_;
};

TEST_P(ServeKeepAlive, ConnectionsCarryOneRequestAfterAnother) {
  auto s = start_kept({"--keepalive-requests", "3", "--keepalive-timeout", "1"});
  // GOOD_ with its request line's version and one more field changed.
  auto variant = [&](const std::string& version, const std::string& field) {
    Bytes b = with_field(good_, field);
    std::string t(b.begin(), b.end());
    t.replace(t.find("HTTP/1.1"), 8, version);
    return to_bytes(t);
  };
  int requests = 0;

  // Three requests on one connection, the second pipelined behind the
  // first; the third is the last one allowed.
  auto c = connect();
  ASSERT_TRUE(c->send_all(concat({good_, good_})));
  for (int i = 0; i < 3; ++i) {
    if (i == 2) {
      ASSERT_TRUE(c->send_all(good_));
    }
    HttpMessage m;
    ASSERT_TRUE(c->read_message(m, 10000)) << "answer " << i;
    ++requests;
    EXPECT_EQ(status_of(m.head), 200) << i;
    EXPECT_TRUE(contains(m.body, object_)) << i;
    EXPECT_EQ(m.head.find("Connection: close\r\n") != std::string::npos, i == 2) << m.head;
  }
  EXPECT_TRUE(c->closed_within(5000));

  struct Case {
    const char* what;
    Bytes request;
    bool stays_open;
  } cases[] = {
      {"HTTP/1.1", good_, true},
      {"HTTP/1.1, Connection: close", variant("HTTP/1.1", "Connection: close\r\n"), false},
      {"HTTP/1.1, Connection: TE, Close", variant("HTTP/1.1", "Connection: TE, Close\r\n"), false},
      {"HTTP/1.0", variant("HTTP/1.0", ""), false},
      {"HTTP/1.0, Connection: keep-alive", variant("HTTP/1.0", "Connection: keep-alive\r\n"), true},
  };
  for (const Case& k : cases) {
    c = connect();
    ASSERT_TRUE(c->send_all(k.request)) << k.what;
    HttpMessage m;
    ASSERT_TRUE(c->read_message(m, 10000)) << k.what;
    ++requests;
    EXPECT_EQ(status_of(m.head), 200) << k.what;
    EXPECT_EQ(m.head.find("Connection: close\r\n") == std::string::npos, k.stays_open) << k.what << m.head;
    if (k.stays_open) {
      // A second request is answered; then, idle, the connection ends at
      // its time-out.
      ASSERT_TRUE(c->send_all(k.request)) << k.what;
      ASSERT_TRUE(c->read_message(m, 10000)) << k.what;
      ++requests;
      EXPECT_TRUE(contains(m.body, object_)) << k.what;
      const auto t0 = Clock::now();
      EXPECT_TRUE(c->closed_within(10000)) << k.what;
      EXPECT_GE(seconds_since(t0), 0.5) << k.what;
      EXPECT_LT(seconds_since(t0), 5.0) << k.what;
    } else {
      EXPECT_TRUE(c->closed_within(5000)) << k.what;
    }
  }

  // Many requests on a few connections, then an idle connection that must
  // not hold up the stop: every request is in the log.
  std::unique_ptr<ServeStream> idle;
  for (int conn = 0; conn < 4; ++conn) {
    c = connect();
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(c->send_all(good_));
      HttpMessage m;
      ASSERT_TRUE(c->read_message(m, 10000));
      requests += status_of(m.head) == 200;
      if (conn == 3 && i == 1) break;
    }
    if (conn == 3) idle = std::move(c);
  }
  c.reset();
  const auto t0 = Clock::now();
  EXPECT_EQ(s->stop(20000), 0);
  EXPECT_LT(seconds_since(t0), 5.0) << "an idle connection held the stop";
  EXPECT_TRUE(idle->closed_within(1000));
  EXPECT_EQ(count_of(s->log(), "-> 200 OK"), size_t(requests)) << s->log();
}

// The answer that ends a kept connection says "Connection: close" however
// it is made: from memory, with object files sent from their files (here
// behind an object from memory, so the parts' order shows too), or as the
// piece of a resume request made by a worker; for the last request the
// connection may carry, and for one that arrives while the service stops.
TEST_P(ServeKeepAlive, EveryAnswerThatEndsAKeptConnectionSaysSo) {
  fs::create_directory("memory");
  write_file("memory/a.obj", object_);
  fs::create_directory("mixed");
  write_file("mixed/a.obj", object_);
  const Bytes big = stored_object("DFSB", pattern_bytes((1u << 20) + 4321, 23));  // over the in-memory bound
  write_file("mixed/big.obj", big);
  ZUL_obj_header h;
  ASSERT_EQ(ZUL_decode_obj_header(big.data(), uint32_t(big.size()), &h), 0);
  char identity[18] = {};
  int major = 0, minor = 0;
  ASSERT_EQ(ZUL_break_obj_header(&h, identity, 18, &major, &minor), 0);
  char crc[9];
  std::snprintf(crc, sizeof crc, "%08x", unsigned(h.payload_crc));
  constexpr uint32_t kFrom = 5000;
  const Bytes resume = request_bytes("Update", "",
                                     {{"ResumeIdentity", identity},
                                      {"ResumeVersion", std::to_string(major) + "." + std::to_string(minor)},
                                      {"ResumeFrom", std::to_string(kFrom)},
                                      {"ResumeType", "DFSB"},
                                      {"ResumeLength", std::to_string(h.payload_len)},
                                      {"ResumeCrc", crc}});
  ASSERT_FALSE(resume.empty());
  const Bytes big_rest(big.end() - (h.payload_len - kFrom), big.end());
  struct Case {
    const char* what;
    const char* root;
    const Bytes& request;
    std::vector<const Bytes*> carried;  // what the answer's body must hold, in order
  } cases[] = {
      {"a catalogue from memory", "memory", good_, {&object_}},
      {"a catalogue with an object file", "mixed", good_, {&object_, &big}},
      {"a resume piece", "mixed", resume, {&big_rest}},
  };
  auto check = [](const HttpMessage& m, const Case& c, bool closing, const std::string& when) {
    EXPECT_EQ(status_of(m.head), 200) << c.what << when;
    EXPECT_EQ(m.head.find("Connection: close\r\n") != std::string::npos, closing) << c.what << when << m.head;
    auto at = m.body.begin();
    for (const Bytes* part : c.carried) {
      at = std::search(at, m.body.end(), part->begin(), part->end());
      EXPECT_NE(at, m.body.end()) << c.what << when << ": the body lacks a part or has it out of order";
    }
    if (c.carried.size() > 0 && at != m.body.end()) {
      EXPECT_EQ(size_t(m.body.end() - at), c.carried.back()->size()) << c.what << when << ": bytes after the last object";
    }
  };
  int runs = 0;
  // A service of its own for each run, with its own log.
  auto start_in_own_dir = [&](std::vector<std::string> extra, const char* root) {
    return start_kept(extra, root, "run" + std::to_string(++runs));
  };
  for (const Case& c : cases) {
    // The second request is the last one allowed.
    {
      auto s = start_in_own_dir({"--keepalive-requests", "2"}, c.root);
      auto stream = connect();
      for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(stream->send_all(c.request));
        HttpMessage m;
        ASSERT_TRUE(stream->read_message(m, 10000)) << c.what << " answer " << i;
        check(m, c, i == 1, i == 0 ? ", first answer" : ", last answer");
      }
      EXPECT_TRUE(stream->closed_within(5000)) << c.what;
      stream.reset();
      EXPECT_EQ(s->stop(20000), 0);
    }
    // The second request is whole only after SIGTERM: it is answered, and
    // the answer ends the connection.
    {
      auto s = start_in_own_dir({}, c.root);
      auto stream = connect();
      ASSERT_TRUE(stream->send_all(c.request));
      HttpMessage m;
      ASSERT_TRUE(stream->read_message(m, 10000)) << c.what;
      check(m, c, false, ", before the stop");
      const size_t split = c.request.size() / 2;
      ASSERT_TRUE(stream->send_all(Bytes(c.request.begin(), c.request.begin() + split)));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ASSERT_EQ(::kill(s->pid(), SIGTERM), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ASSERT_TRUE(stream->send_all(Bytes(c.request.begin() + split, c.request.end())));
      ASSERT_TRUE(stream->read_message(m, 10000)) << c.what << ", during the stop" << s->log();
      check(m, c, true, ", during the stop");
      EXPECT_TRUE(stream->closed_within(5000)) << c.what;
      stream.reset();
      EXPECT_EQ(s->wait_exit(20000), 0) << c.what;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, ServeKeepAlive, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Tls" : "Plain"); });

// Each command read is the request's own, however many alike commands came
// before it on the same loop.
TEST_F(ServeLimits, EveryRequestIsReadForItsOwnCommand) {
  auto s = start({"--log-format", "json"});
  const std::vector<std::string> commands = {"Update", "Check", "Update", "Check", "Update"};
  int fd = connect_loopback(port_);
  ASSERT_GE(fd, 0);
  for (const std::string& command : commands) {
    send_all(fd, request_bytes(command, ""));
    HttpMessage m;
    ASSERT_TRUE(read_http_message(fd, m, 10000)) << command;
    EXPECT_EQ(status_of(m.head), 200) << command;
  }
  ::close(fd);
  // A command object that does not read is refused each time it comes.
  Bytes bad = good_;
  bad[bad.size() - 3] ^= 0x5A;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(ask(port_, bad), 400) << i;
  EXPECT_EQ(s->stop(20000), 0);
  std::vector<std::string> logged;
  std::istringstream lines(s->log());
  for (std::string line; std::getline(lines, line);) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.contains("status") && j["status"] == 200) logged.push_back(j["command"]);
  }
  std::vector<std::string> expected;
  for (const std::string& c : commands) expected.push_back("Command=\"" + c + "\"");
  EXPECT_EQ(logged, expected) << s->log();
}

// A bulk object goes out from its file byte for byte; a client that stops
// reading part-way is cut at the response's deadline (its base time plus
// its length at the minimum rate), having received a true prefix.
TEST_F(ServeLimits, BulkObjectsArriveExactlyAndAStalledReaderIsCutAtTheResponseDeadline) {
  fs::create_directory("bulk");
  const Bytes bulk = stored_object("DFSA", pattern_bytes(16 << 20, 11));
  write_file("bulk/big.obj", bulk);
  // 0.5 s plus 16 MiB at 16 MiB/s: 1.5 s for the whole response.
  auto s = start({"--response-timeout", "0.5", "--response-min-rate", "16384", "--log-format", "json"}, "bulk");
  HttpMessage whole;
  ASSERT_EQ(ask(port_, good_, &whole), 200);
  ASSERT_GT(whole.body.size(), bulk.size());
  const size_t object_at = whole.body.size() - bulk.size();
  EXPECT_TRUE(std::equal(bulk.begin(), bulk.end(), whole.body.begin() + object_at));

  int fd = connect_loopback(port_);
  ASSERT_GE(fd, 0);
  const int small = 64 * 1024;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const auto t0 = Clock::now();
  send_all(fd, good_);
  Bytes got;
  uint8_t buf[65536];
  while (got.size() < (1u << 20)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  // Stalled: nothing is read until the service has given up.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const Bytes rest = read_until_closed(fd, 20000);
  ::close(fd);
  got.insert(got.end(), rest.begin(), rest.end());
  const size_t head = whole.head.size();
  ASSERT_GT(got.size(), head + object_at);
  EXPECT_LT(got.size(), head + whole.body.size()) << "the stalled client got the whole response";
  EXPECT_TRUE(std::equal(got.begin() + head + object_at, got.end(), bulk.begin())) << "not a prefix of the object";
  EXPECT_LT(seconds_since(t0), 25.0);
  EXPECT_EQ(s->stop(20000), 0);
  int cut = 0;
  std::istringstream lines(s->log());
  for (std::string line; std::getline(lines, line);) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || j.value("reason", "") != "response deadline passed") continue;
    ++cut;
    EXPECT_GT(j["duration_ms"].get<double>(), 1300) << line;
    EXPECT_LT(j["duration_ms"].get<double>(), 2900) << line;
  }
  EXPECT_EQ(cut, 1) << s->log();
}

// /healthz says 200 while the service takes work and 503 once it drains;
// a request in flight at SIGTERM is still answered, and the exit is 0.
TEST_F(ServeLimits, HealthAndDrainOnSigterm) {
  auto s = start({"--stop-timeout", "5"});
  const Bytes health = to_bytes("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  HttpMessage m;
  EXPECT_EQ(ask(port_, health, &m), 200);
  EXPECT_EQ(std::string(m.body.begin(), m.body.end()), "ok\n");

  int in_flight = connect_loopback(port_);
  int checker = connect_loopback(port_);
  send_all(in_flight, Bytes(good_.begin(), good_.begin() + 100));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  kill(s->pid(), SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(connect_loopback(port_), 0) << "still accepting while draining";
  send_all(checker, health);
  ASSERT_TRUE(read_http_message(checker, m, 10000));
  EXPECT_EQ(status_of(m.head), 503);
  send_all(in_flight, Bytes(good_.begin() + 100, good_.end()));
  ASSERT_TRUE(read_http_message(in_flight, m, 10000));
  EXPECT_EQ(status_of(m.head), 200);
  ::close(in_flight);
  ::close(checker);
  EXPECT_EQ(s->wait_exit(10000), 0);
}

// A stop that comes as soon as the port takes connections ends the
// service cleanly: exit 0 and its working directory gone, never death by
// the signal's default action.
TEST_F(ServeLimits, AStopAsSoonAsThePortOpensEndsCleanly) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const uint16_t port = free_port();
    ServeProcess s(ZUL_CLI_PATH,
                   {"serve", "--root", dir_.path() + "/root", "--port", std::to_string(port), "--loops", "8"},
                   dir_.path() + "/tmp", dir_.path() + "/serve.log");
    const auto until = Clock::now() + std::chrono::seconds(30);
    int fd = -1;
    while (fd < 0 && Clock::now() < until) {
      fd = connect_loopback(port);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_GE(fd, 0) << s.log();
    kill(s.pid(), SIGTERM);
    ::close(fd);
    EXPECT_EQ(s.wait_exit(10000), 0) << s.log();
    EXPECT_TRUE(work_files(dir_.path() + "/tmp").empty()) << s.log();
  }
}

// With --proxy-protocol the log and the per-client cap see the client that
// the PROXY header names (version 1 text or version 2 binary).
TEST_F(ServeLimits, ProxyHeadersNameTheClient) {
  auto s = start({"--proxy-protocol", "--max-connections-per-client", "1", "--log-format", "json"});
  const Bytes v1 = to_bytes("PROXY TCP4 192.0.2.7 127.0.0.1 5555 80\r\n");
  Bytes v2 = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A, 0x21, 0x11, 0x00, 0x0C,
              198,  51,   100,  9,    127,  0,    0,    1,    0x1A, 0x0A, 0x00, 0x50};
  EXPECT_EQ(ask(port_, concat({v1, good_})), 200);
  EXPECT_EQ(ask(port_, concat({v2, good_})), 200);
  // No header: closed without an answer.
  EXPECT_EQ(ask(port_, good_), 0);
  // 192.0.2.7 holds its one connection; a second of it is refused, another
  // client is not.  (The connections above end once their lingering sees
  // the client's close.)  The pauses are wide so that a loaded machine
  // gets there too.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  int held = connect_loopback(port_);
  send_all(held, v1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(ask(port_, concat({v1, good_})), 0);
  EXPECT_EQ(ask(port_, concat({v2, good_})), 200);
  ::close(held);
  EXPECT_EQ(s->stop(20000), 0);

  int requests = 0;
  std::istringstream lines(s->log());
  std::string line;
  std::vector<std::string> peers;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] != '{') continue;
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    if (!j.contains("status")) continue;
    ++requests;
    for (const char* field : {"time", "peer", "command", "status", "request_bytes", "response_bytes", "duration_ms"})
      EXPECT_TRUE(j.contains(field)) << field << " in " << line;
    peers.push_back(j["peer"]);
    EXPECT_EQ(j["status"], 200);
    EXPECT_EQ(j["request_bytes"], good_.size());
  }
  EXPECT_EQ(requests, 3) << s->log();
  // Each loop writes its own lines, so lines of two loops need not come
  // in the order of their requests.
  std::sort(peers.begin(), peers.end());
  EXPECT_EQ(peers, (std::vector<std::string>{"192.0.2.7:5555", "198.51.100.9:6666", "198.51.100.9:6666"}));
  EXPECT_NE(s->log().find("open connections of one client is reached"), std::string::npos);
}

// Symbolic links in the root are refused, whether they lead out of it or
// not; odd names are shown escaped; a file that changes is checked again.
TEST_F(ServeLimits, TheRootServesRegularFilesOnly) {
  ASSERT_EQ(symlink("/etc/passwd", "root/passwd"), 0);
  ASSERT_EQ(symlink("a.obj", "root/again.obj"), 0);
  write_file("root/odd\x01name.obj", packed_object("QAPS", pattern_bytes(300, 4)));
  write_file("root/manifest.json", to_bytes(R"({"notes.txt": "SRVI", "passwd": "SRVI"})"));
  auto s = start({});
  HttpMessage m;
  ASSERT_EQ(ask(port_, good_, &m), 200);
  std::string log = s->log();
  EXPECT_NE(log.find("passwd: a symbolic link, refused; skipped"), std::string::npos) << log;
  EXPECT_NE(log.find("again.obj: a symbolic link, refused; skipped"), std::string::npos) << log;
  EXPECT_NE(log.find("odd\\x01name.obj"), std::string::npos) << log;
  EXPECT_EQ(log.find("odd\x01name"), std::string::npos) << log;
  EXPECT_NE(log.find("serving 3 objects"), std::string::npos) << log;
  const std::string body(m.body.begin(), m.body.end());
  EXPECT_EQ(body.find("root:"), std::string::npos);

  // A file that no longer passes is dropped; the others stay.
  Bytes broken = object_;
  broken[130] ^= 0xFF;
  broken.push_back(0);
  write_file("root/a.obj", broken);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  ASSERT_EQ(ask(port_, good_, &m), 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(s->stop(20000), 0);
  log = s->log();
  EXPECT_NE(log.find("a.obj: object file of 20137 bytes, its header asks for 20136; dropped from the catalogue"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("objects=2 -> 200 OK"), std::string::npos) << log;
}

}  // namespace
}  // namespace zul::test
