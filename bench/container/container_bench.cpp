// Pack, file-to-file pack, in-memory unpack and file unpack of a 64 MiB
// payload, each set
// against raw DES_ncbc_encrypt over the same bytes in the same run: every
// iteration also makes raw passes (outside the timed part).  Counters, each
// the library's throughput as a fraction of raw DES (the target is 0.95 or
// more):
//   vs_raw_des       median over the iterations of library pass against
//                    the raw pass into a warm buffer paired with it;
//   vs_raw_des_best  best library pass against best warm raw pass, as an
//                    outside probe that times both sides separately sees it;
//   vs_raw_des_fresh median against a raw pass into a block just taken from
//                    malloc, which pays the page faults a new output block
//                    pays: the gap between this and vs_raw_des is the cost
//                    of fresh memory, the rest is the library's own;
//   vs_raw_des_wall  median of the same pairs on the wall clock, where work
//                    on other threads (the file pack's reading and
//                    writing) shows as overlap rather than as cost.
// The library hands out a new block on every call, and glibc serves a
// block of 64 MiB by a fresh mapping whose pages the kernel clears on first
// touch (perf puts it at 5 to 10 per cent of a pack on a busy machine).
// The *_reused_heap runs take the blocks from a heap that keeps what was
// freed, as a long-running caller's heap may, so that the library's block
// is as warm as the raw pass's: their vs_raw_des is the library's own cost
// (the CRC-32 of the content, 1 to 2 per cent).
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <openssl/des.h>
#include <unistd.h>
#include <zul.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "container/settings.h"
#include "platform/platform.h"

namespace {

constexpr size_t kPayload = size_t(64) << 20;

const std::vector<uint8_t>& plain() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(kPayload);
    uint32_t x = 0x12345678;
    for (auto& v : b) {
      x = x * 1664525u + 1013904223u;
      v = uint8_t(x >> 24);
    }
    return b;
  }();
  return bytes;
}

struct Packed {
  unsigned char* object = nullptr;
  uint32_t length = 0;
  Packed() {
    const auto& p = plain();
    if (ZUL_pack_obj(p.data(), int32_t(p.size()), "DFSA", "Pattern Pack A", "v", &object,
                     &length) != 0)
      std::abort();
  }
  ~Packed() { std::free(object); }
};
const Packed& packed() {
  static const Packed p;
  return p;
}

// The ratios are taken on this thread's processor time (user and system),
// so that other work on a shared machine does not tilt them.
struct CpuClock {
  double seconds;
  static CpuClock now() {
    timespec t;
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return {double(t.tv_sec) + double(t.tv_nsec) * 1e-9};
  }
};
double seconds_since(CpuClock start) { return CpuClock::now().seconds - start.seconds; }

// One pass of raw DES-CBC over the payload into OUT; its seconds.
double raw_pass(int direction, uint8_t* out) {
  const auto& key = zul::shared_settings().payload_key;
  DES_cblock k, iv;
  std::memcpy(k, key.data(), 8);
  std::memcpy(iv, key.data(), 8);
  DES_key_schedule ks;
  DES_set_key_unchecked(&k, &ks);
  const auto start = CpuClock::now();
  DES_ncbc_encrypt(plain().data(), out, long(kPayload), &ks, &iv, direction);
  benchmark::DoNotOptimize(out);
  return seconds_since(start);
}

// The same into a new block from malloc with the library's hint for large
// blocks, timed with the allocation and the release, as a library call
// that hands out a new block pays them.
double raw_pass_fresh(int direction) {
  const auto start = CpuClock::now();
  auto* out = static_cast<uint8_t*>(std::malloc(kPayload));
  if (out == nullptr) return -1;
  zul::platform::advise_large_block(out, kPayload);
  raw_pass(direction, out);
  std::free(out);
  return seconds_since(start);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t m = v.size();
  return m == 0 ? 0 : m % 2 ? v[m / 2] : (v[m / 2 - 1] + v[m / 2]) / 2;
}

// Runs PASS (which returns its own seconds, or a negative value on failure)
// once per iteration, each time paired with a warm and a fresh raw DES
// pass in DIRECTION, taken alternately before and after it so that both
// sides see the same machine load; reports the library's throughput and
// its ratios to raw DES (see the top of the file).
template <typename Pass>
void measure(benchmark::State& state, int direction, Pass pass) {
  std::vector<uint8_t> warm(kPayload);
  raw_pass(direction, warm.data());  // every page of WARM is mapped from here on
  std::vector<double> ratios, fresh_ratios, wall_ratios;
  double raw_total = 0, best_raw = 1e30, best_library = 1e30;
  for (auto _ : state) {
    state.PauseTiming();
    const bool raw_first = ratios.size() % 2 == 0;
    double raw = 0, fresh = 0;
    double raw_wall = 0;
    const auto timed_raw = [&] {
      const auto start = std::chrono::steady_clock::now();
      raw = raw_pass(direction, warm.data());
      raw_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    if (raw_first) {
      timed_raw();
      fresh = raw_pass_fresh(direction);
    }
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    const double s = pass();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    if (!raw_first) {
      fresh = raw_pass_fresh(direction);
      timed_raw();
    }
    state.ResumeTiming();
    if (s <= 0 || fresh <= 0) {
      state.SkipWithError("the library call failed");
      return;
    }
    ratios.push_back(raw / s);
    wall_ratios.push_back(raw_wall / wall);
    fresh_ratios.push_back(fresh / s);
    raw_total += raw;
    best_raw = std::min(best_raw, raw);
    best_library = std::min(best_library, s);
  }
  const size_t m = ratios.size();
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPayload));
  state.counters["raw_des_MiB_per_s"] = double(m) * double(kPayload) / raw_total / double(1 << 20);
  state.counters["vs_raw_des"] = median(ratios);
  state.counters["vs_raw_des_best"] = best_raw / best_library;
  state.counters["vs_raw_des_fresh"] = median(fresh_ratios);
  state.counters["vs_raw_des_wall"] = median(wall_ratios);
}

void BM_RawDes(benchmark::State& state) {
  std::vector<uint8_t> out(kPayload);
  for (auto _ : state) raw_pass(DES_ENCRYPT, out.data());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPayload));
}

void BM_Pack(benchmark::State& state) {
  const auto& p = plain();
  measure(state, DES_ENCRYPT, [&] {
    unsigned char* object = nullptr;
    uint32_t length = 0;
    const auto start = CpuClock::now();
    const int r = ZUL_pack_obj(p.data(), int32_t(p.size()), "DFSA", "d", "v", &object, &length);
    const double s = seconds_since(start);
    std::free(object);
    return r == 0 ? s : -1.0;
  });
}

void BM_UnpackMemory(benchmark::State& state) {
  const Packed& obj = packed();
  measure(state, DES_DECRYPT, [&] {
    unsigned char* content = nullptr;
    uint32_t length = 0;
    const auto start = CpuClock::now();
    const int r = ZUL_unpack_obj(obj.object, obj.length, &content, &length, nullptr);
    const double s = seconds_since(start);
    std::free(content);
    return r == 0 ? s : -1.0;
  });
}

void BM_UnpackFile(benchmark::State& state) {
  const Packed& obj = packed();
  char dir_template[] = "/tmp/zul-bench-XXXXXX";
  const char* dir = ::mkdtemp(dir_template);
  if (dir == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const std::string in_path = std::string(dir) + "/in.obj", out_path = std::string(dir) + "/out";
  int fd = ::open(in_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const bool written = fd >= 0 && ::write(fd, obj.object, obj.length) == ssize_t(obj.length);
  if (fd >= 0) ::close(fd);
  if (written) {
    measure(state, DES_DECRYPT, [&] {
      int in = ::open(in_path.c_str(), O_RDONLY);
      int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const auto start = CpuClock::now();
      const int r = ZUL_unpack_obj_ff(in, out, 0, nullptr);
      const double s = seconds_since(start);
      ::close(in);
      ::close(out);
      return r == 0 ? s : -1.0;
    });
  } else {
    state.SkipWithError("cannot write the object file");
  }
  ::unlink(in_path.c_str());
  ::unlink(out_path.c_str());
  ::rmdir(dir);
}

// File to file, from a plain file in the page cache to an object file:
// the streaming pack that zul pack uses.
void BM_PackFile(benchmark::State& state) {
  const auto& p = plain();
  char dir_template[] = "/tmp/zul-bench-XXXXXX";
  const char* dir = ::mkdtemp(dir_template);
  if (dir == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const std::string in_path = std::string(dir) + "/plain", out_path = std::string(dir) + "/out.obj";
  int fd = ::open(in_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const bool written = fd >= 0 && ::write(fd, p.data(), p.size()) == ssize_t(p.size());
  if (fd >= 0) ::close(fd);
  if (written) {
    measure(state, DES_ENCRYPT, [&] {
      int in = ::open(in_path.c_str(), O_RDONLY);
      int out = ::open(out_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
      const auto start = CpuClock::now();
      const int r = ZUL_pack_obj_ff(in, out, "DFSA", "d", "v", nullptr, nullptr, nullptr);
      const double s = seconds_since(start);
      ::close(in);
      ::close(out);
      return r == 0 ? s : -1.0;
    });
  } else {
    state.SkipWithError("cannot write the plain file");
  }
  ::unlink(in_path.c_str());
  ::unlink(out_path.c_str());
  ::rmdir(dir);
}

// For the life of the object, large blocks come from the heap (no
// mapping of their own) and a freed one is kept for the next: the heap of
// a caller that sets mallopt so.
struct ReusedHeap {
  ReusedHeap() {
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
  }
  ~ReusedHeap() {
    // glibc's defaults.
    mallopt(M_MMAP_MAX, 65536);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  }
};

void BM_PackReusedHeap(benchmark::State& state) {
  ReusedHeap heap;
  BM_Pack(state);
}

void BM_UnpackMemoryReusedHeap(benchmark::State& state) {
  ReusedHeap heap;
  BM_UnpackMemory(state);
}

}  // namespace

BENCHMARK(BM_RawDes)->Name("raw_des")->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Pack)->Name("pack")->Unit(benchmark::kMillisecond)->MinTime(6);
BENCHMARK(BM_UnpackMemory)->Name("unpack_memory")->Unit(benchmark::kMillisecond)->MinTime(6);
BENCHMARK(BM_UnpackFile)->Name("unpack_file")->Unit(benchmark::kMillisecond)->MinTime(6);
BENCHMARK(BM_PackFile)->Name("pack_file")->Unit(benchmark::kMillisecond)->MinTime(6);
BENCHMARK(BM_PackReusedHeap)->Name("pack_reused_heap")->Unit(benchmark::kMillisecond)->MinTime(6);
BENCHMARK(BM_UnpackMemoryReusedHeap)
    ->Name("unpack_memory_reused_heap")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(6);

BENCHMARK_MAIN();
