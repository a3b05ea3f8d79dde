// The cost of one discovery, as each connect through a script-configured
// proxy pays it: fetch and run in this process (the old way), fetch and run
// in a fresh helper, and the helper behind the answer cache.
//
//   build/bench/autoproxy/discovery_bench
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "autoproxy/autoproxy.h"
#include "autoproxy/pac_eval.h"
#include "autoproxy/proxy_answer.h"
#include "autoproxy/script_fetch.h"
#include "autoproxy/target_url.h"
#include "pac_server.h"

namespace {

using namespace zul;

// A script of the usual shape: a few exceptions, then the proxy.
const char kScript[] =
    "function FindProxyForURL(url, host) {\n"
    "  if (isPlainHostName(host) || dnsDomainIs(host, '.intranet.example')) return 'DIRECT';\n"
    "  if (shExpMatch(host, '*.lab.example') || shExpMatch(url, 'http://10.*')) return 'DIRECT';\n"
    "  if (localHostOrDomainIs(host, 'www.example')) return 'PROXY web.example:8080';\n"
    "  return 'PROXY proxy.example:3128; PROXY backup.example:3128; DIRECT';\n"
    "}\n";
const char kTarget[] = "http://update.example.test";

// The script server answers a bounded number of requests, so each
// benchmark has its own and a fixed number of rounds.
constexpr int kRounds = 300;

struct Served {
  test::PacServer server;
  Served() { server.set_script("/bench.pac", kScript); }
  std::string url() const { return server.url("/bench.pac"); }
};

struct Module {
  zulproxy_session* session = nullptr;
  zulproxy_get_proxy_for_url_fn get_proxy = nullptr;
  Module() {
    void* handle = dlopen(ZUL_TEST_PROXY_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return;
    auto open = reinterpret_cast<zulproxy_open_fn>(dlsym(handle, ZULPROXY_OPEN_SYMBOL));
    get_proxy = reinterpret_cast<zulproxy_get_proxy_for_url_fn>(dlsym(handle, ZULPROXY_GET_PROXY_SYMBOL));
    if (open != nullptr) session = open();
  }
};

Module& module() {
  static Module loaded;
  return loaded;
}

void BM_InProcess(benchmark::State& state) {
  autoproxy::start_http_client();
  Served served;
  const std::string url = served.url();
  const autoproxy::Timeouts timeouts{10000, 10000, 5000, 5000};
  for (auto _ : state) {
    std::string host, script, answer, messages;
    autoproxy::target_host(kTarget, host);
    if (autoproxy::fetch_script(url, timeouts, script) != 0 ||
        autoproxy::run_find_proxy(script, kTarget, host, answer, messages, 4096) != 0) {
      state.SkipWithError("discovery failed");
      break;
    }
    benchmark::DoNotOptimize(autoproxy::proxy_list_from_answer(answer));
  }
}

void through_module(benchmark::State& state, const char* cache_seconds) {
  setenv("ZUL_PAC_CACHE_SECONDS", cache_seconds, 1);
  Module& m = module();
  if (m.session == nullptr || m.get_proxy == nullptr) {
    state.SkipWithError("module not loaded");
    return;
  }
  Served served;
  const std::string url = served.url();
  std::vector<char> list(64 * 1024);
  for (auto _ : state) {
    int error = 0;
    if (!m.get_proxy(m.session, url.c_str(), kTarget, 0, list.data(), list.size(), &error)) {
      state.SkipWithError(("discovery failed with " + std::to_string(error)).c_str());
      break;
    }
    benchmark::DoNotOptimize(list.data());
  }
}

void BM_Helper(benchmark::State& state) { through_module(state, "0"); }
void BM_HelperCached(benchmark::State& state) { through_module(state, "60"); }

BENCHMARK(BM_InProcess)->Unit(benchmark::kMicrosecond)->Iterations(kRounds);
BENCHMARK(BM_Helper)->Unit(benchmark::kMicrosecond)->Iterations(kRounds);
BENCHMARK(BM_HelperCached)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
