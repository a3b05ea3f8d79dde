// Pack, in-memory unpack and file unpack of a 64 MiB payload, each set
// against raw DES_ncbc_encrypt over the same bytes in the same run: every
// iteration also makes one raw pass (outside the timed part), and the
// counter "vs_raw_des" is the library's throughput as a fraction of raw
// DES (the target is 0.95 or more).
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/des.h>
#include <unistd.h>
#include <zul.h>

#include <algorithm>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "container/settings.h"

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
double raw_pass(int direction, std::vector<uint8_t>& out) {
  const auto& key = zul::shared_settings().payload_key;
  DES_cblock k, iv;
  std::memcpy(k, key.data(), 8);
  std::memcpy(iv, key.data(), 8);
  DES_key_schedule ks;
  DES_set_key_unchecked(&k, &ks);
  const auto start = CpuClock::now();
  DES_ncbc_encrypt(plain().data(), out.data(), long(kPayload), &ks, &iv, direction);
  benchmark::DoNotOptimize(out.data());
  return seconds_since(start);
}

// Runs PASS (which returns its own seconds, or a negative value on failure)
// once per iteration, each time paired with a raw DES pass in DIRECTION,
// taken alternately before and after it so that both see the same machine
// load; reports the library's throughput and the median over the pairs of
// its ratio to raw DES.
template <typename Pass>
void measure(benchmark::State& state, int direction, Pass pass) {
  std::vector<uint8_t> out(kPayload);
  std::vector<double> ratios;
  double raw_total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const bool raw_first = ratios.size() % 2 == 0;
    double raw = raw_first ? raw_pass(direction, out) : 0;
    state.ResumeTiming();
    const double s = pass();
    state.PauseTiming();
    if (!raw_first) raw = raw_pass(direction, out);
    state.ResumeTiming();
    if (s <= 0) {
      state.SkipWithError("the library call failed");
      return;
    }
    ratios.push_back(raw / s);
    raw_total += raw;
  }
  std::sort(ratios.begin(), ratios.end());
  const size_t m = ratios.size();
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPayload));
  state.counters["raw_des_MiB_per_s"] = double(m) * double(kPayload) / raw_total / double(1 << 20);
  state.counters["vs_raw_des"] = m % 2 ? ratios[m / 2] : (ratios[m / 2 - 1] + ratios[m / 2]) / 2;
}

void BM_RawDes(benchmark::State& state) {
  std::vector<uint8_t> out(kPayload);
  for (auto _ : state) raw_pass(DES_ENCRYPT, out);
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

}  // namespace

BENCHMARK(BM_RawDes)->Name("raw_des")->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Pack)->Name("pack")->Unit(benchmark::kMillisecond)->MinTime(6);
BENCHMARK(BM_UnpackMemory)->Name("unpack_memory")->Unit(benchmark::kMillisecond)->MinTime(6);
BENCHMARK(BM_UnpackFile)->Name("unpack_file")->Unit(benchmark::kMillisecond)->MinTime(6);

BENCHMARK_MAIN();
