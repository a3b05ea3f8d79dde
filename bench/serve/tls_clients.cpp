// A TLS load generator for bench/serve/run: CLIENTS threads, each making
// exchanges one after another for SECONDS over TLS 1.3 with a client
// certificate, the request of REQUEST_FILE sent whole and the answer read
// by its Content-Length.  "full": a new connection per exchange, each a
// full handshake, the request asking to close and the stream read to its
// end; "resume": the same, each thread offering the session (ticket) of
// its previous connection; "kept": each thread keeps its connection for
// exchange after exchange (the request must not ask to close) and opens a
// new one only when the server ends it.  Prints one line of figures:
//   exchanges=N failed=N resumed=N connections=N seconds=S req_per_s=R p99_ms=P
// Usage: tls_clients PORT full|resume|kept CLIENTS SECONDS CERT KEY CA REQUEST_FILE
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
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Totals {
  std::atomic<long> exchanges{0}, failed{0}, resumed{0}, connections{0};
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

// The client end of one TLS connection.
class Connection {
 public:
  // Connects and makes the handshake, offering SESSION when given.
  Connection(SSL_CTX* ctx, uint16_t port, SSL_SESSION* session) {
    fd_ = connect_to(port);
    if (fd_ < 0) return;
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    if (session != nullptr) SSL_set_session(ssl_, session);
    ok_ = SSL_connect(ssl_) == 1;
  }
  ~Connection() {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    if (fd_ >= 0) ::close(fd_);
    ERR_clear_error();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return ok_; }
  bool resumed() const { return ok_ && SSL_session_reused(ssl_) == 1; }
  // REQUEST, then its answer read by Content-Length.  True for a 200
  // answer; *ENDS tells whether the server said it closes after it.
  bool exchange(const std::string& request, bool* ends) {
    for (size_t done = 0; ok_ && done < request.size();) {
      const int n = SSL_write(ssl_, request.data() + done, int(request.size() - done));
      if (n <= 0) ok_ = false;
      else done += size_t(n);
    }
    std::string head;
    while (ok_ && head.find("\r\n\r\n") == std::string::npos) {
      if (head.size() > 16384 || !fill()) ok_ = false;
      head.append(buffered_);
      buffered_.clear();
    }
    if (!ok_) return false;
    const size_t end = head.find("\r\n\r\n") + 4;
    buffered_ = head.substr(end);
    head.resize(end);
    const size_t at = head.find("Content-Length: ");
    if (at == std::string::npos) return ok_ = false;
    size_t left = std::strtoull(head.c_str() + at + 16, nullptr, 10);
    while (ok_ && left > 0) {
      if (buffered_.empty() && !fill()) ok_ = false;
      const size_t take = std::min(left, buffered_.size());
      buffered_.erase(0, take);
      left -= take;
    }
    *ends = head.find("Connection: close\r\n") != std::string::npos;
    return ok_ && head.rfind("HTTP/1.1 200", 0) == 0;
  }
  // Reads to the end of the stream: the server's close notification.
  void read_to_end() {
    for (int reads = 0; ok_ && reads < 100000 && fill(); ++reads) buffered_.clear();
  }
  // The session to offer next, when one can be resumed (TLS 1.3 tickets
  // arrive after the handshake, and have been read with the answer).
  SSL_SESSION* session() const {
    SSL_SESSION* fresh = ssl_ != nullptr ? SSL_get1_session(ssl_) : nullptr;
    if (fresh != nullptr && !SSL_SESSION_is_resumable(fresh)) {
      SSL_SESSION_free(fresh);
      return nullptr;
    }
    return fresh;
  }

 private:
  bool fill() {
    char buf[16384];
    const int n = SSL_read(ssl_, buf, sizeof buf);
    if (n <= 0) return false;
    buffered_.append(buf, size_t(n));
    return true;
  }
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
  std::string buffered_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr, "usage: %s PORT full|resume|kept CLIENTS SECONDS CERT KEY CA REQUEST_FILE\n", argv[0]);
    return 2;
  }
  const uint16_t port = uint16_t(std::atoi(argv[1]));
  const bool resume = std::strcmp(argv[2], "resume") == 0;
  const bool kept = std::strcmp(argv[2], "kept") == 0;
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
  if (!resume && !kept) SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);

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
      std::unique_ptr<Connection> conn;
      for (long i = 0; i < 10'000'000 && Clock::now() < end; ++i) {
        const auto s = Clock::now();
        if (!conn) {
          conn = std::make_unique<Connection>(ctx, port, session);
          ++totals.connections;
          if (conn->resumed()) ++totals.resumed;
        }
        bool ends = true;
        const bool ok = conn->exchange(request, &ends);
        if (ok && !kept) conn->read_to_end();
        if (ok && resume) {
          if (SSL_SESSION* fresh = conn->session()) {
            if (session) SSL_SESSION_free(session);
            session = fresh;
          }
        }
        if (!ok || !kept || ends) conn.reset();
        if (ok) {
          ++totals.exchanges;
          mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
        } else {
          ++totals.failed;
        }
      }
      conn.reset();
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
  std::printf("exchanges=%ld failed=%ld resumed=%ld connections=%ld seconds=%.2f req_per_s=%.0f p99_ms=%.2f\n",
              totals.exchanges.load(), totals.failed.load(), totals.resumed.load(), totals.connections.load(), took,
              double(totals.exchanges.load()) / took, p99);
  SSL_CTX_free(ctx);
  return totals.exchanges.load() > 0 ? 0 : 1;
}
