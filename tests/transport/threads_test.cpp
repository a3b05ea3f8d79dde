// Several threads at once, each with its own TLS connections: accept, heads
// and data through TLS, close, thread clean-up.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <zul.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "peers.h"
#include "transport/http_head.h"

using namespace zul::test;

namespace {

// Both counters in the test must end at 6 * 3 = 18 successful connections. Each of those carries 8
// echo rounds after its heads.
constexpr int kThreads = 6;
constexpr int kConnectionsPerThread = 3;
constexpr int kRounds = 8;

// The seed differs for each thread, connection and round, so bytes that strayed from another
// connection would not compare equal. Thread 5, connection 2, round 7 gives seed 5027 and 100 + 37
// * 7 = 359 bytes. The seeds stay distinct while rounds stay at or below 10 and connections at or
// below 100.
std::string round_text(int thread, int connection, int round) {
  const auto bytes = pattern_bytes(100 + 37 * round, uint32_t(thread * 1000 + connection * 10 + round));
  return std::string(bytes.begin(), bytes.end());
}

// Reads N bytes through KT_read.
std::string read_n(KT_conn& c, size_t n) {
  std::string got;
  char buf[512];
  while (got.size() < n) {
    // The request is capped at what is still missing, so bytes beyond N stay in the connection for
    // the next read. A close or an error ends the loop early, and the caller sees the short text
    // as a mismatch.
    int r = KT_read(&c, buf, int(std::min(sizeof buf, n - got.size())));
    if (r <= 0) break;
    got.append(buf, size_t(r));
  }
  return got;
}

bool write_n(KT_conn& c, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    int n = KT_write(&c, text.data() + done, int(text.size() - done));
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

TEST(TransportThreads, ConnectionsOnSeveralThreadsAtOnce) {
  TempDir dir;
  tls_material().install_server_files();
  ZUL_initialize();
  std::atomic<int> good_server{0}, good_client{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &good_server, &good_client] {
      for (int k = 0; k < kConnectionsPerThread; ++k) {
        // A listener for each connection ties this server thread to its own client through the
        // port, so both sides compute the same round_text(t, k, r).
        Listener listener;
        // The client, on a thread of its own: a head, then rounds of echo.
        std::thread client([&, t, k] {
          TlsClient c(listener.port, tls_material().path("client.crt"),
                      tls_material().path("client.key"), tls_material().path("ca.crt"));
          bool ok = c.handshake() &&
                    c.write_all("POST /muvupdate HTTP/1.1\r\nHost: x\r\n\r\n");
          const std::string answer =
              "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 0\r\n"
              "Cache-Control: no-cache\r\n\r\n";
          ok = ok && c.read_exactly(answer.size()) == answer;
          for (int r = 0; ok && r < kRounds; ++r) {
            const std::string text = round_text(t, k, r);
            ok = c.write_all(text) && c.read_exactly(text.size()) == text;
          }
          c.shutdown();
          if (ok) ++good_client;
          OPENSSL_thread_stop();
        });
        int fd = listener.accept_one(20000);
        KT_conn conn;
        bool ok = fd >= 0 && KT_accept(fd, &conn) == 1 &&
                  zul::transport::read_request_head(&conn) == 1 &&
                  zul::transport::write_response_head(&conn, 0) > 0;
        // The server reads a whole round before it writes, while the client writes before it
        // reads, so the two sides take turns. After a failure ok stays false and the remaining
        // rounds are skipped.
        for (int r = 0; ok && r < kRounds; ++r) {
          const std::string text = round_text(t, k, r);
          std::string got = read_n(conn, text.size());
          ok = got == text && write_n(conn, got);
        }
        char byte;
        ok = ok && KT_read(&conn, &byte, 1) == 0;  // the client's close notification
        // KT_accept fills conn, so without an accepted socket the record is uninitialised and must
        // not be closed. Closing comes before the join because after a failed round the client may
        // still be waiting for bytes.
        if (fd >= 0) KT_close(&conn);
        client.join();
        if (ok) ++good_server;
      }
      KT_thread_cleanup();
    });
  }
  // The worker threads, and the client threads they join, must be finished before ZUL_cleanup
  // runs.
  for (auto& th : threads) th.join();
  ZUL_cleanup();
  EXPECT_EQ(kThreads * kConnectionsPerThread, good_server.load());
  EXPECT_EQ(kThreads * kConnectionsPerThread, good_client.load());
}

}  // namespace
