// A TLS load generator for bench/serve/run: CLIENTS threads, each making
// connections one after another for SECONDS, every connection a TLS 1.3
// handshake with a client certificate, the request of REQUEST_FILE sent
// whole and the answer read to its end.  With "resume" each thread offers
// the session (ticket) of its previous connection; with "full" every
// handshake is a full one.  Prints one line of figures:
//   exchanges=N failed=N resumed=N seconds=S req_per_s=R p99_ms=P
// Usage: tls_clients PORT full|resume CLIENTS SECONDS CERT KEY CA REQUEST_FILE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Totals {
  std::atomic<long> exchanges{0}, failed{0}, resumed{0};
};

int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};  // no exchange of the benchmark may hang it
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One connection: handshake (offering SESSION when given), the request,
// the whole answer.  True when the answer began with a 200 status.
bool exchange(SSL_CTX* ctx, uint16_t port, const std::string& request, SSL_SESSION*& session, bool keep,
              bool& resumed) {
  const int fd = connect_to(port);
  if (fd < 0) return false;
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (session != nullptr) SSL_set_session(ssl, session);
  bool ok = SSL_connect(ssl) == 1;
  resumed = ok && SSL_session_reused(ssl) == 1;
  for (size_t done = 0; ok && done < request.size();) {
    const int n = SSL_write(ssl, request.data() + done, int(request.size() - done));
    if (n <= 0) ok = false;
    else done += size_t(n);
  }
  std::string head;
  char buf[16384];
  for (int reads = 0; ok && reads < 100000; ++reads) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;  // the end of the answer: close_notify or EOF
    if (head.size() < 12) head.append(buf, size_t(std::min(n, 12)));
  }
  ok = ok && head.rfind("HTTP/1.1 200", 0) == 0;
  if (keep && ok) {
    // The ticket of TLS 1.3 arrives after the handshake; it has been read
    // with the answer by now.
    SSL_SESSION* fresh = SSL_get1_session(ssl);
    if (fresh != nullptr && SSL_SESSION_is_resumable(fresh)) {
      if (session) SSL_SESSION_free(session);
      session = fresh;
    } else if (fresh) {
      SSL_SESSION_free(fresh);
    }
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ::close(fd);
  ERR_clear_error();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr, "usage: %s PORT full|resume CLIENTS SECONDS CERT KEY CA REQUEST_FILE\n", argv[0]);
    return 2;
  }
  const uint16_t port = uint16_t(std::atoi(argv[1]));
  const bool resume = std::strcmp(argv[2], "resume") == 0;
  const int clients = std::clamp(std::atoi(argv[3]), 1, 1024);
  const double seconds = std::clamp(std::atof(argv[4]), 0.5, 600.0);
  std::ifstream in(argv[8], std::ios::binary);
  const std::string request((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (request.empty()) {
    std::fprintf(stderr, "%s: empty request\n", argv[8]);
    return 2;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  if (SSL_CTX_use_certificate_file(ctx, argv[5], SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, argv[6], SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_load_verify_locations(ctx, argv[7], nullptr) != 1) {
    std::fprintf(stderr, "client credentials do not load\n");
    return 2;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // The client keeps its sessions itself, one per thread.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  if (!resume) SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);

  Totals totals;
  auto latencies = std::vector<std::vector<double>>(size_t(clients));
  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      SSL_SESSION* session = nullptr;
      auto& mine = latencies[size_t(c)];
      mine.reserve(1 << 16);
      for (long i = 0; i < 10'000'000 && Clock::now() < end; ++i) {
        const auto s = Clock::now();
        bool resumed = false;
        if (exchange(ctx, port, request, session, resume, resumed)) {
          ++totals.exchanges;
          if (resumed) ++totals.resumed;
          mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
        } else {
          ++totals.failed;
        }
      }
      if (session) SSL_SESSION_free(session);
      OPENSSL_thread_stop();
    });
  }
  for (auto& t : threads) t.join();
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<double> all;
  for (auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  const double p99 = all.empty() ? 0 : all[std::min(all.size() - 1, size_t(double(all.size()) * 0.99))];
  std::printf("exchanges=%ld failed=%ld resumed=%ld seconds=%.2f req_per_s=%.0f p99_ms=%.2f\n",
              totals.exchanges.load(), totals.failed.load(), totals.resumed.load(), took,
              double(totals.exchanges.load()) / took, p99);
  SSL_CTX_free(ctx);
  return totals.exchanges.load() > 0 ? 0 : 1;
}
