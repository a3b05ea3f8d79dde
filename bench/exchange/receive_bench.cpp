// Receiving one package that holds a 512 MiB file-backed object over
// loopback, against a plain recv-then-write loop of the same bytes with a
// 16 KiB buffer.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zul.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "package_stream.h"
#include "platform/platform.h"
#include "transport/connection.h"

namespace {

constexpr uint32_t kPayload = 512u << 20;

// A private working directory for the object files.
struct WorkDir {
  std::string path;
  // Initialised before the constructor body runs, so it holds the directory from before the
  // change.
  std::filesystem::path previous = std::filesystem::current_path();
  WorkDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zul-bench-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs the writable string.
    path = mkdtemp(tmpl.data());
    std::filesystem::current_path(path);
  }
  // Steps back to the earlier directory first, so the process is not left standing in a removed
  // one.
  ~WorkDir() {
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(path);
  }
  // Clears the files between iterations; the baseline opens its file with O_EXCL and would fail on
  // a leftover.
  void empty() {
    for (const auto& e : std::filesystem::directory_iterator(path))
      std::filesystem::remove(e.path());
  }
};

void BM_LoadPackage(benchmark::State& state) {
  WorkDir dir;
  uint16_t port = 0;
  int listener = zul::bench::listen_loopback(port);
  const auto front = zul::bench::package_front(kPayload);
  auto* package = new ZUL_package;
  for (auto _ : state) {
    // The sender needs its own thread: socket buffers cannot hold 512 MiB, so sending has to
    // overlap with receiving.
    std::thread sender([&] { zul::bench::send_package_stream(port, front, kPayload); });
    KT_conn conn{nullptr, nullptr, zul::bench::accept_one(listener), {}, 0, ZUL_ROAD_NONE};
    int result = ZUL_load_package(zul::transport::conn_read, &conn, package, nullptr, 0);
    ZUL_clear_package(package, 1);
    // Closing before the join matters when a load stops early: the sender's next send then fails
    // and its thread can finish, where an open, unread socket would block it.
    close(conn.sock);
    sender.join();
    if (result != 0) state.SkipWithError("load failed");
    state.PauseTiming();
    dir.empty();
    state.ResumeTiming();
  }
  delete package;
  close(listener);
  // Counts the 192 header bytes as well as the payload, the same total as the baseline, so the two
  // rates compare directly.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(front.size() + kPayload));
}

void BM_RecvWriteBaseline(benchmark::State& state) {
  WorkDir dir;
  uint16_t port = 0;
  int listener = zul::bench::listen_loopback(port);
  const auto front = zul::bench::package_front(kPayload);
  static char buffer[16384];
  for (auto _ : state) {
    std::thread sender([&] { zul::bench::send_package_stream(port, front, kPayload); });
    int sock = zul::bench::accept_one(listener);
    int out = open("baseline.bin", O_WRONLY | O_CREAT | O_EXCL, 0600);
    uint64_t total = 0;
    // Ends when the peer closes, or on a failed read or write; the total checked below tells a
    // whole stream from a cut one. The headers are written to the file along with the payload.
    for (;;) {
      ssize_t n = recv(sock, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      if (write(out, buffer, size_t(n)) != n) break;
      total += uint64_t(n);
    }
    close(out);
    close(sock);
    sender.join();
    if (total != front.size() + kPayload) state.SkipWithError("short stream");
    state.PauseTiming();
    dir.empty();
    state.ResumeTiming();
  }
  close(listener);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(front.size() + kPayload));
}

// Interleaved, so that both see the same machine.
BENCHMARK(BM_RecvWriteBaseline)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Repetitions(3);
// Real time is measured because the work is shared with the sender thread and includes waiting on
// the socket, which this thread's CPU time would not show.
BENCHMARK(BM_LoadPackage)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
