// The server side under load: two `zul serve` processes, one plain and one
// with TLS and client certificates, answer many concurrent clients that
// each verify every object they get.  Memory stays flat, descriptors come
// back to where they were, and clients with a certificate from another CA,
// with none, or with TLS 1.1 are refused while the others go on being
// served.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zul.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "package_bytes.h"
#include "peers.h"
#include "request_bytes.h"
#include "serve_process.h"
#include "support/process_stats.h"
#include "support/test_support.h"

namespace zul::test {
namespace {

namespace fs = std::filesystem;

// Clients (half plain, half TLS) and round trips per client; smaller
// counts come in from builds with sanitizers.
#ifndef ZUL_LOAD_CLIENTS
#define ZUL_LOAD_CLIENTS 64
#endif
#ifndef ZUL_LOAD_ROUNDS
#define ZUL_LOAD_ROUNDS 100
#endif

// What every response carries, as the clients check it.
struct Expected {
  Bytes big_file;   // "big.obj": a DFSA object file, sent as it stands
  Bytes notes;      // "notes.txt": plain, packed by the service as SRVI
  Bytes q_content;  // "q.obj": a QAPS object whose content arrives in memory
};

// Tallies shared by the client threads.
struct Tally {
  std::atomic<int> round_trips{0};
  std::atomic<int> mismatches{0};
  std::mutex mutex;
  std::vector<std::string> first_problems;
  void problem(const std::string& what) {
    ++mismatches;
    std::lock_guard lock(mutex);
    if (first_problems.size() < 10) first_problems.push_back(what);
  }
};

// Unpacked content comes in a block of the padded payload's length (the
// content, then up to 8 bytes that are not content).
bool starts_with(const unsigned char* data, uint32_t length, const Bytes& content) {
  return data != nullptr && length >= content.size() && length <= content.size() + 8 &&
         std::memcmp(data, content.data(), content.size()) == 0;
}

// Checks the objects of one response; "" when all is as expected.  Files
// are deleted once looked at.
std::string check_objects(ZUL_object_storage* objects, int32_t count, const char* response,
                          const Expected& e) {
  std::string bad;
  if (count != 4 || objects == nullptr) return "object count " + std::to_string(count);
  auto type_is = [&](int i, const char* t) { return std::memcmp(objects[i].header.type, t, 4) == 0; };
  if (!type_is(0, "ZULR") || !type_is(1, "DFSA") || !type_is(2, "SRVI") || !type_is(3, "QAPS"))
    bad += " types";
  if (response == nullptr || std::strcmp(response, "OK") != 0) bad += " Response";
  if (objects[1].file_name[0] == 0 || slot_file(objects[1]) != e.big_file) bad += " DFSA file";
  if (objects[2].file_name[0] == 0) {
    bad += " SRVI file";
  } else {
    Bytes packed = slot_file(objects[2]);
    unsigned char* data = nullptr;
    uint32_t length = 0;
    if (ZUL_unpack_obj(packed.data(), uint32_t(packed.size()), &data, &length, nullptr) != 0 ||
        !starts_with(data, length, e.notes))
      bad += " SRVI content";
    std::free(data);
  }
  if (!starts_with(objects[3].data, objects[3].data_len, e.q_content)) bad += " QAPS content";
  for (int32_t i = 0; i < count; ++i)
    if (objects[i].file_name[0] != 0) ZUL_delete_file(objects[i].file_name);
  return bad;
}

// Every fourth request carries an object, which the service receives into
// a file of its own and deletes.
bool carries_object(int round) { return round % 4 == 1; }

void plain_round_trip(uint16_t port, const std::string& command, const std::string& attachment,
                      const Expected& e, Tally& tally) {
  KT_conn conn{};
  if (KT_connect(u"127.0.0.1", port, &conn, 10, 0, 0) != 1) {
    tally.problem(command + ": no connection");
    return;
  }
  ZUL_request request;
  ZUL_init_request_for_sending(&request, command.c_str(), "2.0");
  if (!attachment.empty()) attach_file(request, attachment);
  ZUL_response response;
  ZUL_init_response(&response);
  const int result = ZUL_send_n_recv(&conn, &request, &response);
  if (result != 0) {
    tally.problem(command + ": result " + std::to_string(result));
  } else {
    std::string bad = check_objects(response.objects, response.object_count,
                                    ZUL_get_param(&response.params, "Response"), e);
    if (bad.empty()) ++tally.round_trips;
    else tally.problem(command + ":" + bad);
  }
  ZUL_clear_request(&request);
  ZUL_clear_response(&response);
  KT_close(&conn);
}

// The package reader over a TLS client of the test.
struct TlsStream {
  KT_conn conn{};  // first member: the reader finds the stream from it
  TlsClient* client = nullptr;
};

int ZUL_CALL tls_reader(KT_conn* conn, void* dest, int max) {
  auto* stream = reinterpret_cast<TlsStream*>(conn);
  std::string got = stream->client->read_exactly(size_t(max));
  if (got.empty()) return -1;
  std::memcpy(dest, got.data(), got.size());
  return int(got.size());
}

// Reads a response head through CLIENT, a byte at a time; "" when none.
std::string read_head(TlsClient& client) {
  std::string head;
  while (head.size() < 2047) {
    std::string b = client.read_exactly(1);
    if (b.empty()) return head;
    head += b;
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
  }
  return head;
}

void tls_round_trip(uint16_t port, const std::string& command, const std::string& attachment,
                    const Expected& e, Tally& tally) {
  const TlsMaterial& m = tls_material();
  Bytes request = request_bytes(command, attachment);
  if (request.empty()) {
    tally.problem(command + ": no request bytes");
    return;
  }
  TlsClient client(port, m.path("client.crt"), m.path("client.key"), m.path("ca.crt"));
  if (!client.handshake()) {
    tally.problem(command + ": handshake failed");
    return;
  }
  if (!client.write_all(std::string(request.begin(), request.end()))) {
    tally.problem(command + ": request not sent");
    return;
  }
  const std::string head = read_head(client);
  if (head.rfind("HTTP/1.1 200 ", 0) != 0) {
    tally.problem(command + ": head '" + head.substr(0, 40) + "'");
    return;
  }
  TlsStream stream;
  stream.client = &client;
  ZUL_package package;
  const int result = ZUL_load_package(tls_reader, &stream.conn, &package, nullptr, 0);
  if (result != 0) {
    tally.problem(command + ": load " + std::to_string(result));
  } else {
    std::string response;
    if (package.object_count > 0 && package.objects[0].data != nullptr) {
      ZUL_params params{};
      ZUL_parse_params(&params, reinterpret_cast<char*>(package.objects[0].data),
                       int32_t(package.objects[0].data_len));
      if (const char* r = ZUL_get_param(&params, "Response")) response = r;
      ZUL_clear_params(&params);
    }
    std::string bad = check_objects(package.objects, package.object_count, response.c_str(), e);
    if (bad.empty()) ++tally.round_trips;
    else tally.problem(command + ":" + bad);
  }
  ZUL_clear_package(&package, 1);
  client.shutdown();
}

// ---- clients that must be refused ----------------------------------------------

// Blocks SIGPIPE on the calling thread: OpenSSL writes with write().
void block_sigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// A client with a good certificate that speaks TLS 1.1 at most (security
// level 0, which old protocol versions need).  True when the handshake
// completed and, with a server of ours, an answer came back.
bool tls11_client(uint16_t port, const Bytes& request) {
  block_sigpipe();
  const TlsMaterial& m = tls_material();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return false;
  SSL_CTX_set_min_proto_version(ctx, TLS1_1_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
  SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
  SSL_CTX_use_certificate_file(ctx, m.path("client.crt").c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(ctx, m.path("client.key").c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_load_verify_locations(ctx, m.path("ca.crt").c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  bool served = false;
  int fd = connect_loopback(port);
  SSL* ssl = fd >= 0 ? SSL_new(ctx) : nullptr;
  if (ssl != nullptr) {
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) {
      served = request.empty();
      if (!request.empty() && SSL_write(ssl, request.data(), int(request.size())) > 0) {
        char buf[16];
        served = SSL_read(ssl, buf, sizeof buf) > 0;
      }
    }
    SSL_free(ssl);
  }
  if (fd >= 0) ::close(fd);
  SSL_CTX_free(ctx);
  ERR_clear_error();
  return served;
}

// A TLS client with CERT (empty: none) sends a request; true when any
// answer came back.
bool tls_client_served(uint16_t port, const std::string& cert, const std::string& key, const Bytes& request) {
  const TlsMaterial& m = tls_material();
  TlsClient client(port, cert, key, m.path("ca.crt"));
  // With TLS 1.3 the client finishes its handshake before the server has
  // judged its certificate; the refusal shows on the first read.
  if (!client.handshake()) return false;
  if (!client.write_all(std::string(request.begin(), request.end()))) return false;
  return !client.read_exactly(1).empty();
}

// A plain HTTP request on the TLS port; true when an HTTP answer came.
bool plain_client_served_by_tls_port(uint16_t port, const Bytes& request) {
  int fd = connect_loopback(port);
  if (fd < 0) return false;
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char buf[5] = {};
  ssize_t n = ::recv(fd, buf, 4, MSG_WAITALL);
  ::close(fd);
  return n == 4 && std::memcmp(buf, "HTTP", 4) == 0;
}

// Waits until process PID has BASELINE descriptors open again, at most
// TIMEOUT_MS; the last count seen.
int fds_settled(pid_t pid, int baseline, int timeout_ms) {
  int count = open_fd_count(pid);
  for (int waited = 0; count != baseline && waited < timeout_ms; waited += 50) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    count = open_fd_count(pid);
  }
  return count;
}

// User and system CPU time of process PID so far.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return -1;
  std::istringstream fields(text.substr(close_paren + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::strtod(field.c_str(), nullptr);
  return ticks / double(sysconf(_SC_CLK_TCK));
}

std::string sanitizer_report(const std::string& log) {
  for (const char* marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                             "runtime error:"}) {
    size_t at = log.find(marker);
    if (at != std::string::npos) return log.substr(at, 2000);
  }
  return "";
}

class ServeLoad : public testing::Test {
 protected:
  void SetUp() override {
    ZUL_initialize();
    block_sigpipe();
    fs::create_directory("root");
    expected.big_file = packed_object("DFSA", pattern_bytes(60000, 11));
    write_file("root/big.obj", expected.big_file);
    expected.notes = pattern_bytes(3000, 12);
    write_file("root/notes.txt", expected.notes);
    write_file("root/manifest.json", to_bytes(R"({"notes.txt": "SRVI"})"));
    expected.q_content = pattern_bytes(700, 13);
    write_file("root/q.obj", packed_object("QAPS", expected.q_content));
    write_file("attach.obj", stored_object("DFSA", pattern_bytes(20000, 14)));
    attachment = dir.path() + "/attach.obj";
  }

  std::unique_ptr<ServeProcess> start(const std::string& name, std::vector<std::string> extra,
                                      const std::string& timeout = "20") {
    std::vector<std::string> args = {"serve", "--root", dir.path() + "/root", "--port", "0",
                                     "--max-connections", "64", "--timeout", timeout};
    args.insert(args.end(), extra.begin(), extra.end());
    fs::create_directory(name);
    auto p = std::make_unique<ServeProcess>(ZUL_CLI_PATH, args, dir.path() + "/" + name,
                                            dir.path() + "/" + name + ".log");
    return p;
  }

  TempDir dir;
  Expected expected;
  std::string attachment;
};

TEST_F(ServeLoad, ManyClientsPlainAndTlsWithRefusedPeersAmongThem) {
  const bool valgrind = under_valgrind();
  // Under valgrind the clients crawl: a handful shows the code paths.
  const int clients = valgrind ? 4 : ZUL_LOAD_CLIENTS;
  const int rounds = valgrind ? 5 : ZUL_LOAD_ROUNDS;
  const int warmup = std::max(1, rounds / 10);
  const int plain_clients = clients / 2;

  const TlsMaterial& m = tls_material();
  auto plain = start("plain", {});
  auto tls = start("tls", {"--tls", "--cert", m.path("server.crt"), "--key", m.path("server.key"), "--ca",
                           m.path("ca.crt")});
  const uint16_t plain_port = plain->wait_for_port(30000);
  const uint16_t tls_port = tls->wait_for_port(30000);
  ASSERT_NE(plain_port, 0) << plain->log();
  ASSERT_NE(tls_port, 0) << tls->log();
  const pid_t pids[2] = {plain->pid(), tls->pid()};
  int fd_base[2], rss_start[2];
  for (int s = 0; s < 2; ++s) {
    fd_base[s] = open_fd_count(pids[s]);
    rss_start[s] = int(status_kib(pids[s], "VmRSS"));
  }

  Tally tally;
  // Clients stop after the warm-up rounds so that memory is sampled with
  // the service's allocator, threads and TLS tables in their working state.
  std::barrier sync(clients + 1);
  std::vector<std::thread> threads;
  const auto started = std::chrono::steady_clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      block_sigpipe();
      const bool over_tls = c >= plain_clients;
      for (int r = 0; r < rounds; ++r) {
        if (r == warmup) {
          sync.arrive_and_wait();
          sync.arrive_and_wait();
        }
        const std::string command = std::string(over_tls ? "load-t" : "load-p") + std::to_string(c) + "-" +
                                    std::to_string(r);
        const std::string attach = carries_object(r) ? attachment : "";
        if (over_tls)
          tls_round_trip(tls_port, command, attach, expected, tally);
        else
          plain_round_trip(plain_port, command, attach, expected, tally);
      }
      KT_thread_cleanup();
    });
  }
  sync.arrive_and_wait();
  int64_t rss_warm[2];
  for (int s = 0; s < 2; ++s) rss_warm[s] = status_kib(pids[s], "VmRSS");
  sync.arrive_and_wait();

  // Refused peers, while the load runs.
  const Bytes bad_request = to_bytes("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  const Bytes good_request = request_bytes("refused", "");
  const int refusal_rounds = valgrind ? 1 : 8;
  int served_wrongly = 0, plain_refused = 0;
  for (int i = 0; i < refusal_rounds; ++i) {
    served_wrongly += tls_client_served(tls_port, m.path("stranger.crt"), m.path("stranger.key"), good_request);
    served_wrongly += tls_client_served(tls_port, "", "", good_request);
    served_wrongly += tls11_client(tls_port, good_request);
    served_wrongly += plain_client_served_by_tls_port(tls_port, good_request);
    // The plain service answers a request it cannot read with 400.
    int fd = connect_loopback(plain_port);
    if (fd >= 0) {
      ::send(fd, bad_request.data(), bad_request.size(), MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
      Bytes answer = read_until_closed(fd, 10000);
      plain_refused += std::string(answer.begin(), answer.end()).rfind("HTTP/1.1 400 ", 0) == 0;
      ::close(fd);
    }
  }

  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  int fd_end[2];
  int64_t rss_end[2];
  double cpu_end[2];
  for (int s = 0; s < 2; ++s) {
    fd_end[s] = fds_settled(pids[s], fd_base[s], 10000);
    rss_end[s] = status_kib(pids[s], "VmRSS");
    cpu_end[s] = cpu_seconds(pids[s]);
  }
  const int plain_exit = plain->stop(20000);
  const int tls_exit = tls->stop(20000);
  const std::string plain_log = plain->log();
  const std::string tls_log = tls->log();

  const int total = clients * rounds;
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  std::printf("[     load ] CPU: clients %.1f s, plain service %.1f s, TLS service %.1f s\n",
              double(self.ru_utime.tv_sec + self.ru_stime.tv_sec) +
                  double(self.ru_utime.tv_usec + self.ru_stime.tv_usec) / 1e6,
              cpu_end[0], cpu_end[1]);
  std::printf("[     load ] load: %d round trips, %d concurrent (%d plain, %d TLS), %d mismatches, %.1f s\n",
              tally.round_trips.load(), clients, plain_clients, clients - plain_clients, tally.mismatches.load(),
              seconds);
  const char* names[2] = {"plain", "tls"};
  for (int s = 0; s < 2; ++s)
    std::printf("[     load ] %-5s service: RSS %d KiB at start, %lld after warm-up, %lld at end; "
                "descriptors %d at start, %d at end\n",
                names[s], rss_start[s], static_cast<long long>(rss_warm[s]), static_cast<long long>(rss_end[s]),
                fd_base[s], fd_end[s]);
  std::printf("[     load ] refused: %d of %d TLS peers (other CA, no certificate, TLS 1.1, plain), "
              "%d of %d unreadable plain requests got 400\n",
              4 * refusal_rounds - served_wrongly, 4 * refusal_rounds, plain_refused, refusal_rounds);
  for (const auto& p : tally.first_problems) std::printf("[     load ] problem: %s\n", p.c_str());
  std::fflush(stdout);

  EXPECT_EQ(tally.mismatches.load(), 0);
  EXPECT_EQ(tally.round_trips.load(), total);
  EXPECT_EQ(served_wrongly, 0);
  EXPECT_EQ(plain_refused, refusal_rounds);
  for (int s = 0; s < 2; ++s) {
    EXPECT_EQ(fd_end[s], fd_base[s]) << names[s];
#if !defined(ZUL_TEST_SANITIZED)
    // Sanitizers keep freed memory in quarantine, so only a plain build
    // shows whether the service's memory stays flat.
    if (!valgrind) {
      EXPECT_LT(rss_end[s] - rss_warm[s], 16 * 1024) << names[s];
    }
#endif
  }
  EXPECT_EQ(plain_exit, 0) << sanitizer_report(plain_log);
  EXPECT_EQ(tls_exit, 0) << sanitizer_report(tls_log);
  EXPECT_EQ(sanitizer_report(plain_log), "");
  EXPECT_EQ(sanitizer_report(tls_log), "");
  // Every request reached the service whole: each command is logged once
  // with its answer.
  EXPECT_EQ(int(count_of(plain_log, "-> 200 OK")), plain_clients * rounds);
  EXPECT_EQ(int(count_of(tls_log, "-> 200 OK")), (clients - plain_clients) * rounds);
  EXPECT_EQ(int(count_of(tls_log, "TLS handshake refused")), 4 * refusal_rounds);
  int missing = 0;
  for (int c = 0; c < clients; ++c) {
    for (int r = 0; r < rounds; ++r) {
      const bool over_tls = c >= plain_clients;
      const std::string line = std::string("Command=\"") + (over_tls ? "load-t" : "load-p") + std::to_string(c) +
                               "-" + std::to_string(r) + "\" objects=3 -> 200 OK";
      missing += count_of(over_tls ? tls_log : plain_log, line) != 1;
    }
  }
  EXPECT_EQ(missing, 0);
}

// A client that connects and then says nothing holds a connection of the
// service no longer than --timeout, with TLS as without.
TEST_F(ServeLoad, SilentClientsAreDroppedAfterTheTimeout) {
  const TlsMaterial& m = tls_material();
  auto plain = start("plain", {}, "1");
  auto tls = start("tls", {"--tls", "--cert", m.path("server.crt"), "--key", m.path("server.key"), "--ca",
                           m.path("ca.crt")},
                   "1");
  const uint16_t ports[2] = {plain->wait_for_port(30000), tls->wait_for_port(30000)};
  ASSERT_NE(ports[0], 0) << plain->log();
  ASSERT_NE(ports[1], 0) << tls->log();
  const char* names[2] = {"plain", "tls"};
  std::thread waits[2];
  double held[2] = {-1, -1};
  for (int s = 0; s < 2; ++s) {
    waits[s] = std::thread([&, s] {
      int fd = connect_loopback(ports[s]);
      if (fd < 0) return;
      timeval tv{90, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      const auto t0 = std::chrono::steady_clock::now();
      char buf[256];
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
      held[s] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      ::close(fd);
    });
  }
  for (auto& t : waits) t.join();
  for (int s = 0; s < 2; ++s) {
    std::printf("[     load ] %-5s service with --timeout 1 dropped a silent client after %.1f s\n", names[s],
                held[s]);
    // One second to give up, one to drain; the rest is slack for slow builds.
    EXPECT_GE(held[s], 0.5) << names[s];
    EXPECT_LT(held[s], 15.0) << names[s];
  }
  EXPECT_EQ(plain->stop(20000), 0);
  EXPECT_EQ(tls->stop(20000), 0);
}

// The TLS 1.1 client above is refused for its version, not because it
// cannot speak at all: a server that allows TLS 1.1 completes its
// handshake.
TEST(TlsRefusal, OldProtocolClientCompletesAHandshakeWhereAllowed) {
  ZUL_initialize();
  block_sigpipe();
  const TlsMaterial& m = tls_material();
  Listener listener;
  int accepted = 0;
  std::thread server([&] {
    block_sigpipe();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
    SSL_CTX_use_certificate_file(ctx, m.path("server.crt").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, m.path("server.key").c_str(), SSL_FILETYPE_PEM);
    int fd = listener.accept_one();
    if (fd >= 0) {
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      accepted = SSL_accept(ssl);
      SSL_free(ssl);
      ::close(fd);
    }
    SSL_CTX_free(ctx);
    ERR_clear_error();
  });
  const bool handshake = tls11_client(listener.port, {});
  server.join();
  if (!handshake) GTEST_SKIP() << "this OpenSSL cannot make a TLS 1.1 handshake at all";
  EXPECT_EQ(accepted, 1);
}

}  // namespace
}  // namespace zul::test
