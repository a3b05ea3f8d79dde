// Three `zul serve` instances behind a real HAProxy on loopback (HTTP mode,
// PROXY v2 headers, health checks on /healthz).  64 clients make 100
// exchanges each while one instance is killed with SIGKILL and another is
// drained with SIGTERM; a client retries a failed exchange once.  Every
// exchange must end with the objects byte for byte as served.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zul.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "package_bytes.h"
#include "serve_process.h"
#include "support/test_support.h"

namespace zul::test {
namespace {

namespace fs = std::filesystem;

#ifndef ZUL_FAILOVER_CLIENTS
// Both sizes can be set from the build. The defaults give 64 * 100 = 6400 exchanges, and the
// points where instances are stopped and the expected shares scale with that total.
#define ZUL_FAILOVER_CLIENTS 64
#endif
#ifndef ZUL_FAILOVER_ROUNDS
#define ZUL_FAILOVER_ROUNDS 100
#endif

// HAProxy in the foreground as a child process.
class Haproxy {
 public:
  Haproxy(const std::string& config, const std::string& log) {
    pid_ = fork();
    if (pid_ == 0) {
      // Between fork and exec only the child runs this, so the test's own stderr is untouched
      // while HAProxy's messages go to the log.
      FILE* out = std::freopen(log.c_str(), "a", stderr);
      (void)out;
      execlp("haproxy", "haproxy", "-db", "-f", config.c_str(), static_cast<char*>(nullptr));
      // Reached only when exec fails. _exit leaves without running the exit handlers or flushing
      // the stdio buffers copied from the test process.
      _exit(127);
    }
  }
  ~Haproxy() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // With WNOHANG, waitpid returns 0 while the child is still alive and its pid once it has ended.
  bool running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

// One exchange through the balancer: true when both objects arrived as the
// files in the root hold them.
bool exchange_once(uint16_t port, const std::string& command, const std::vector<Bytes>& expected) {
  KT_conn conn{};
  if (KT_connect(u"127.0.0.1", port, &conn, 5, 0, 0) != 1) return false;
  ZUL_request request;
  ZUL_init_request_for_sending(&request, command.c_str(), "2.0");
  ZUL_response response;
  ZUL_init_response(&response);
  // The response holds one object more than the files expected: slot 0 is not compared, and the
  // files start at slot 1.
  bool ok = ZUL_send_n_recv(&conn, &request, &response) == 0 && response.object_count == 1 + int(expected.size());
  // Slot i is checked against expected[i - 1], so slot 1 must hold a.obj and slot 2 b.obj; the
  // first mismatch ends the loop.
  for (int i = 1; ok && i < response.object_count; ++i)
    ok = response.objects[i].file_name[0] != 0 && slot_file(response.objects[i]) == expected[size_t(i - 1)];
  // Received files are deleted after a failed exchange too, so that thousands of exchanges and
  // their retries do not pile up on disk.
  for (int i = 0; i < response.object_count; ++i)
    if (response.objects[i].file_name[0] != 0) ZUL_delete_file(response.objects[i].file_name);
  ZUL_clear_request(&request);
  ZUL_clear_response(&response);
  KT_close(&conn);
  return ok;
}

TEST(HaproxyFailover, KilledAndDrainedInstancesLoseNoExchange) {
  if (run("haproxy -v > /dev/null 2>&1") != 0) GTEST_SKIP() << "haproxy is not installed";
  TempDir dir;
  fs::create_directory("root");
  // These same bytes are written under the root and later compared with what each client received.
  std::vector<Bytes> expected = {packed_object("DFSA", pattern_bytes(30000, 31)),
                                 packed_object("DFSB", pattern_bytes(5000, 32))};
  write_file("root/a.obj", expected[0]);
  write_file("root/b.obj", expected[1]);
  fs::create_directory("got");

  std::vector<std::unique_ptr<ServeProcess>> instances;
  std::vector<uint16_t> ports;
  for (int i = 0; i < 3; ++i) {
    const std::string name = "s" + std::to_string(i);
    fs::create_directory(name);
    // Each instance gets its own directory and log but shares the root, so whichever one answers,
    // the objects are the same.
    instances.push_back(std::make_unique<ServeProcess>(
        ZUL_CLI_PATH,
        std::vector<std::string>{"serve", "--root", dir.path() + "/root", "--port", "0", "--loops", "2",
                                 "--proxy-protocol", "--stop-timeout", "10"},
        dir.path() + "/" + name, dir.path() + "/" + name + ".log"));
    // The instances are started with port 0, so the real port has to be learned here before the
    // HAProxy configuration can name it.
    ports.push_back(instances.back()->wait_for_port(30000));
    ASSERT_NE(ports.back(), 0) << instances.back()->log();
  }
  const uint16_t front = free_port();
  // One failed check, at 200 ms intervals, takes a server out, and redispatch lets a retry go to
  // another one. The servers run with --proxy-protocol, so both the traffic and the health checks
  // must send the PROXY header.
  std::string config =
      "global\n  maxconn 4096\n"
      "defaults\n  mode http\n  timeout connect 2s\n  timeout client 30s\n  timeout server 30s\n"
      "  retries 3\n  option redispatch\n"
      "frontend fe\n  bind 127.0.0.1:" + std::to_string(front) + "\n  default_backend be\n"
      "backend be\n  balance roundrobin\n  retry-on conn-failure empty-response response-timeout\n"
      "  option httpchk GET /healthz\n  http-check expect status 200\n"
      "  default-server inter 200ms fall 1 rise 2 send-proxy-v2 check-send-proxy\n";
  for (int i = 0; i < 3; ++i)
    config += "  server s" + std::to_string(i) + " 127.0.0.1:" + std::to_string(ports[size_t(i)]) + " check\n";
  std::ofstream(dir.path() + "/haproxy.cfg") << config;
  // Declared after the instances, so it is destroyed first, also when an assertion returns early.
  Haproxy balancer(dir.path() + "/haproxy.cfg", dir.path() + "/haproxy.log");
  ASSERT_TRUE(wait_for_port(front, 10000)) << run_output("cat " + dir.path() + "/haproxy.log");
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // every server checked up

  const int clients = ZUL_FAILOVER_CLIENTS, rounds = ZUL_FAILOVER_ROUNDS;
  // Each exchange adds to exactly one of correct and lost, so the two sum to the total after the
  // joins. retried counts first attempts that failed, whatever the second brought.
  std::atomic<int> done{0}, correct{0}, retried{0}, lost{0};
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      for (int r = 0; r < rounds; ++r) {
        // The command differs for each client and round, but a retry repeats the same one.
        const std::string command = "failover-" + std::to_string(c) + "-" + std::to_string(r);
        bool ok = exchange_once(front, command, expected);
        if (!ok) {
          ++retried;
          ok = exchange_once(front, command, expected);
        }
        (ok ? correct : lost)++;
        ++done;
      }
    });
  const int total = clients * rounds;
  // A third of the way: SIGKILL; two thirds: SIGTERM, which drains.
  while (done < total / 3 && std::chrono::steady_clock::now() - started < std::chrono::seconds(60))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // With the default total of 6400 this comes after 2133 finished exchanges, or after 60 seconds
  // if progress is slower. SIGKILL cannot be caught, so exchanges in flight on this instance are
  // cut off.
  kill(instances[0]->pid(), SIGKILL);
  // Waits for 4266 of 6400 by default. The 60 seconds still count from the start of the run, not
  // from the first kill.
  while (done < 2 * total / 3 && std::chrono::steady_clock::now() - started < std::chrono::seconds(60))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  kill(instances[1]->pid(), SIGTERM);
  // The threads use this function's locals by reference, and the counters are final only once all
  // have been joined.
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const int drained_exit = instances[1]->wait_exit(20000);
  std::printf("[ failover ] %d exchanges by %d clients through haproxy in %.1f s: %d correct, %d retried once, "
              "%d lost; drained instance exit %d\n",
              total, clients, seconds, correct.load(), retried.load(), lost.load(), drained_exit);
  std::fflush(stdout);
  EXPECT_TRUE(balancer.running());
  EXPECT_EQ(correct.load(), total);
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(drained_exit, 0) << instances[1]->log();
  // The third instance gets no signal during the run, so a server is left for the last third of
  // the exchanges.
  EXPECT_EQ(instances[2]->stop(20000), 0);
  // Each instance took its share until it went: the failures came mid-run.
  for (int i = 0; i < 3; ++i) {
    const std::string log = instances[size_t(i)]->log();
    size_t served = 0;
    // Counts the answers in the log by their status text, resuming one character after each match.
    for (size_t at = log.find("-> 200 OK"); at != std::string::npos; at = log.find("-> 200 OK", at + 1)) ++served;
    std::printf("[ failover ] instance %d answered %zu exchanges\n", i, served);
    // With 6400 exchanges each instance must have answered more than 320. An even split up to the
    // first kill would already give about 711.
    EXPECT_GT(served, size_t(total / 20)) << "instance " << i;
    EXPECT_LT(served, size_t(total)) << "instance " << i;
  }
}

}  // namespace
}  // namespace zul::test
