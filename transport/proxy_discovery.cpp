#include "transport/proxy_discovery.h"

#include <zul.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "autoproxy/autoproxy.h"
#include "boundary/c_boundary.h"
#include "platform/platform.h"
#include "report/report.h"
#include "util/utf8_cut.h"

namespace zul::transport {

namespace {

constexpr int kMinResultSize = 21;
// Room for the module's whole proxy list; a longer list is a failed lookup.
constexpr size_t kProxyListCapacity = 64 * 1024;
// The target URL handed on is cut to this many bytes.
constexpr size_t kMaxTargetUrl = 4095;

using Clock = std::chrono::steady_clock;

// What the script engine may print in one run, as the module hands it on.
constexpr size_t kMessagesCapacity = 4096 + 1;

// Each line the script engine printed, as a debug line.
void log_engine_messages(const char* messages) {
  for (std::string_view rest(messages); !rest.empty();) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (!line.empty())
      report::log(ZUL_LOG_DEBUG, "zul: proxy script engine: %.*s\n", int(line.size()), line.data());
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
}

// The system's own discovery where there is one, else the module.
struct Module {
  bool system = false;
  zulproxy_get_proxy_for_url_fn get_proxy = nullptr;
  zulproxy_find_proxy_fn find_proxy = nullptr;  // a module without it: no budget, no messages
  zulproxy_session* session = nullptr;

  // The system's discovery keeps to its own time-outs; the deadline is
  // looked at again when it returns.
  bool ask(const std::string& script, const std::string& target, bool auto_logon,
           std::vector<char>& list, int* failure, std::optional<Clock::time_point> deadline) const {
    if (system)
      return platform::system_proxy_for_url(script.c_str(), target.c_str(), auto_logon, list.data(),
                                            list.size(), failure);
    if (find_proxy == nullptr)
      return get_proxy(session, script.c_str(), target.c_str(), auto_logon ? 1 : 0, list.data(),
                       list.size(), failure) != 0;
    int budget_ms = 0;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        if (failure != nullptr) *failure = ZULPROXY_ERROR_TIMEOUT;
        return false;
      }
      budget_ms = int(std::min<long long>(left, INT32_MAX));
    }
    char messages[kMessagesCapacity];
    const bool found = find_proxy(session, script.c_str(), target.c_str(), auto_logon ? 1 : 0,
                                  list.data(), list.size(), failure, budget_ms, messages,
                                  sizeof messages) != 0;
    if (report::enabled(ZUL_LOG_DEBUG)) log_engine_messages(messages);
    return found;
  }
};

// 0: not yet tried; -1: unavailable (or being loaded); 1: ready.  The
// module, its entry points and its session are kept until the process ends.
std::atomic<int> module_state{0};
std::mutex module_start;
Module module;

std::string module_path() {
  const char* named = platform::env("ZUL_AUTOPROXY_MODULE");
  if (named != nullptr && *named != '\0') return named;
  // Beside the library that holds this code.
  std::string dir = platform::module_directory(reinterpret_cast<const void*>(&discover_proxy));
  if (dir.empty()) return {};
  return dir + "/libzulproxy.so";
}

bool start_module() {
  if (platform::start_system_proxy_lookup()) {
    module.system = true;
    return true;
  }
  std::string path = module_path();
  if (path.empty()) return false;
  void* library = platform::load_library(path.c_str());
  if (library == nullptr) return false;
  auto open = reinterpret_cast<zulproxy_open_fn>(platform::find_symbol(library, ZULPROXY_OPEN_SYMBOL));
  auto set_timeouts = reinterpret_cast<zulproxy_set_timeouts_fn>(
      platform::find_symbol(library, ZULPROXY_SET_TIMEOUTS_SYMBOL));
  auto get_proxy = reinterpret_cast<zulproxy_get_proxy_for_url_fn>(
      platform::find_symbol(library, ZULPROXY_GET_PROXY_SYMBOL));
  if (open == nullptr || set_timeouts == nullptr || get_proxy == nullptr) return false;
  zulproxy_session* session = open();
  if (session == nullptr) return false;
  set_timeouts(session, ZULPROXY_DEFAULT_RESOLVE_MS, ZULPROXY_DEFAULT_CONNECT_MS,
               ZULPROXY_DEFAULT_SEND_MS, ZULPROXY_DEFAULT_RECEIVE_MS);
  module.get_proxy = get_proxy;
  module.find_proxy = reinterpret_cast<zulproxy_find_proxy_fn>(
      platform::find_symbol(library, ZULPROXY_FIND_PROXY_SYMBOL));
  module.session = session;
  return true;
}

// The module once per process.  A thread that comes while another loads it
// waits for the outcome; a failed start is never tried again.
const Module* ready_module() {
  int state = module_state.load(std::memory_order_acquire);
  // -1 is also the state while the module loads: wait on the lock for the
  // outcome rather than take it for a failure.
  if (state != 1) {
    std::lock_guard<std::mutex> lock(module_start);
    state = module_state.load(std::memory_order_acquire);
    if (state == 0) {
      module_state.store(-1, std::memory_order_release);
      if (start_module()) module_state.store(1, std::memory_order_release);
      state = module_state.load(std::memory_order_acquire);
    }
  }
  return state == 1 ? &module : nullptr;
}

// The first proxy of LIST: after "://" when the first entry has one, up to
// the first ';'.
std::string_view first_proxy(std::string_view list) {
  std::string_view entry = list.substr(0, list.find(';'));
  if (size_t scheme = entry.find("://"); scheme != std::string_view::npos) entry.remove_prefix(scheme + 3);
  return entry;
}

// A host name without the one trailing dot that makes it absolute.
std::string_view without_root(std::string_view host) {
  if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
  return host;
}

// True when PROXY ("host:port", split as KT_connect splits it: leading
// ':' skipped, the host up to the next ':') names the host of TARGET_URL
// ("http://host"): the script sent the connection back to the target
// itself, which must then be reached directly, not be greeted as a proxy
// with the proxy's credentials.
bool names_the_target(std::string_view proxy, std::string_view target_url) {
  size_t start = proxy.find_first_not_of(':');
  if (start == std::string_view::npos) return false;
  proxy.remove_prefix(start);
  std::string_view proxy_host = without_root(proxy.substr(0, proxy.find(':')));
  size_t scheme = target_url.find("://");
  if (scheme == std::string_view::npos) return false;
  target_url.remove_prefix(scheme + 3);
  std::string_view target_host = without_root(target_url.substr(0, target_url.find('/')));
  if (proxy_host.empty() || proxy_host.size() != target_host.size()) return false;
  std::string lower(proxy_host);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return platform::starts_with_nocase(target_host, lower);
}

// URL without the user information of its authority, for log lines.
std::string without_userinfo(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  size_t at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  return std::string(url.substr(0, start)).append(url.substr(at + 1));
}

// The reason of a failed lookup: the script helper's own failure apart from
// all others, each with the error value of the diagnostic line.
int failed(int result, int error) {
  if (error == ZULPROXY_ERROR_TIMEOUT)
    report::fail(result, "proxy script lookup did not finish in time (error %d)", error);
  else if (error == ZULPROXY_ERROR_SCRIPT_EXECUTION_ERROR)
    report::fail(ZUL_E_DISCOVERY_HELPER,
                 "proxy script helper overran its deadline, crashed or was killed (error %d)", error);
  else if (result == ZUL_E_DISCOVERY_LOGIN)
    report::fail(result, "proxy script server demands a logon (error %d)", error);
  else
    report::fail(result, "proxy script lookup failed (error %d)", error);
  return result;
}

int lookup(const char16_t* script_url, const char* target_url, char* result, int result_size,
           int* error, std::optional<Clock::time_point> deadline) {
  if (script_url == nullptr || target_url == nullptr || result == nullptr || result_size < kMinResultSize) {
    if (error != nullptr) *error = -1;
    return ZUL_E_DISCOVERY_ARGS;
  }
  if (error != nullptr) *error = 0;
  result[0] = '\0';
  const Module* loaded = ready_module();
  if (loaded == nullptr) {
    report::fail(ZUL_E_DISCOVERY_UNAVAILABLE, "proxy discovery unavailable: no discovery module");
    return ZUL_E_DISCOVERY_UNAVAILABLE;
  }

  std::string script = platform::to_utf8(script_url);
  // The target comes in the system's 8-bit text, the system's lookup takes
  // UTF-16 (carried as UTF-8 to the platform layer).
  std::optional<std::u16string> target_units = platform::from_text8(target_url);
  if (!target_units) {
    if (error != nullptr) *error = -1;
    report::fail(ZUL_E_DISCOVERY_ARGS, "proxy discovery: the target URL is not text of this system");
    return ZUL_E_DISCOVERY_ARGS;
  }
  target_units->resize(util::utf16_cut(*target_units, kMaxTargetUrl));
  const std::string target = platform::to_utf8(*target_units);
  std::vector<char> list(kProxyListCapacity, '\0');
  int failure = 0;
  if (!loaded->ask(script, target, false, list, &failure, deadline)) {
    if (failure == ZULPROXY_ERROR_LOGIN_FAILURE) {
      failure = 0;
      if (!loaded->ask(script, target, true, list, &failure, deadline)) {
        if (error != nullptr) *error = failure;
        return failed(ZUL_E_DISCOVERY_LOGIN, failure);
      }
    } else {
      if (error != nullptr) *error = failure;
      return failed(ZUL_E_DISCOVERY_LOOKUP, failure);
    }
  }
  list.back() = '\0';
  if (report::enabled(ZUL_LOG_DEBUG))
    report::log(ZUL_LOG_DEBUG, "zul: proxy script %s for %s: proxies \"%s\"\n",
                without_userinfo(script).c_str(), target.c_str(), list.data());
  std::string_view proxy = first_proxy(list.data());
  if (names_the_target(proxy, target)) {
    report::log(ZUL_LOG_DEBUG, "zul: the proxy named is the target itself; going direct\n");
    return 0;  // direct: RESULT stays empty
  }
  // The answer goes back in the system's 8-bit text; a proxy name that it
  // cannot hold is no answer, as one too long is not.
  std::optional<std::string> proxy8 = platform::to_text8(platform::to_utf16(proxy));
  if (proxy8 && proxy8->size() < size_t(result_size)) {
    std::memcpy(result, proxy8->data(), proxy8->size());
    result[proxy8->size()] = '\0';
  }
  return 0;
}

}  // namespace

int discover_proxy(const char16_t* script_url, const char* target_url, char* result, int result_size,
                   int* error, std::optional<Clock::time_point> deadline) {
  return boundary::guarded_with(
      [&] { return lookup(script_url, target_url, result, result_size, error, deadline); },
      [&](boundary::Thrown why) {
        result[0] = '\0';  // arguments were checked before anything was allocated
        if (error != nullptr)
          *error = why == boundary::Thrown::out_of_memory ? ZULPROXY_ERROR_NOT_ENOUGH_MEMORY
                                                         : ZULPROXY_ERROR_AUTO_PROXY_SERVICE_ERROR;
        return ZUL_E_DISCOVERY_LOOKUP;
      });
}

}  // namespace zul::transport
