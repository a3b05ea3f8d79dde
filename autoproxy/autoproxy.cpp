// The module's entry points: thin shells over fetching, running and reading
// the answer of a configuration script.
#include "autoproxy/autoproxy.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <new>
#include <string>

#include "autoproxy/helper_process.h"
#include "autoproxy/script_fetch.h"
#include "autoproxy/session.h"
#include "autoproxy/target_url.h"
#include "boundary/c_boundary.h"

namespace {

using namespace zul::autoproxy;

int or_default(int value, int fallback) { return value > 0 ? value : fallback; }

using Clock = std::chrono::steady_clock;

// The milliseconds left until UNTIL (none: FALLBACK), never more than FALLBACK.
int within(std::optional<Clock::time_point> until, int fallback) {
  if (!until) return fallback;
  // Rounded up, so 0.3 ms left gives 1, and 0 means that the time has really run out; the callers
  // rely on this. A passed deadline gives a count of 0 or less, which the clamp turns into 0.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
  return int(std::clamp<long long>(left, 0, fallback));
}

// Gives 0 with LIST filled, or an error value. The steps go from cheap to costly: check the
// target, ask the cache, fetch the script, run the helper. UNTIL is a fixed point in time, so each
// step gets only what the earlier ones left over.
int find_proxy(zulproxy_session& session, const char* script_url, const char* target_url,
               std::optional<Clock::time_point> until, std::string& list, std::string& messages) {
  std::string host;
  if (!target_host(target_url, host)) return ZULPROXY_ERROR_INVALID_URL;
  Settings settings = settings_from_environment();
  const std::chrono::seconds max_age(settings.cache_seconds);
  // A setting of 0 or less turns the cache off both here and at the store below. A hit returns
  // before any fetch and leaves MESSAGES untouched.
  if (settings.cache_seconds > 0)
    if (std::optional<std::string> kept = session.answers.find(script_url, target_url, max_age)) {
      list = std::move(*kept);
      return 0;
    }
  Timeouts timeouts{session.resolve_ms.load(), session.connect_ms.load(), session.send_ms.load(),
                    session.receive_ms.load()};
  // Without a budget this is INT32_MAX; a budget already spent ends the call before the fetch
  // starts.
  timeouts.budget_ms = within(until, INT32_MAX);
  if (timeouts.budget_ms == 0) return ZULPROXY_ERROR_TIMEOUT;
  std::string script;
  if (int error = fetch_script(script_url, timeouts, script); error != 0) return error;
  // The engine takes the script as a C string: a zero byte would cut it.
  if (script.find('\0') != std::string::npos) return ZULPROXY_ERROR_BAD_AUTO_PROXY_SCRIPT;
  // The script runs in a helper process of its own, under a deadline and
  // limits; nothing is locked meanwhile.
  std::string helper = helper_path();
  if (helper.empty()) return ZULPROXY_ERROR_AUTO_PROXY_SERVICE_ERROR;
  HelperReply reply;
  // Script and host are moved from here, so neither may be used after this line.
  HelperRequest request{std::move(script), target_url, std::move(host)};
  // The helper's own deadline, or what is left of the caller's budget.
  const int deadline_ms = within(until, settings.deadline_ms);
  // The fetch may have used up the budget; no helper is started then.
  if (deadline_ms == 0) return ZULPROXY_ERROR_TIMEOUT;
  const int ran = run_helper(helper, request, {deadline_ms, settings.memory_mb}, reply);
  // Taken before the error checks, so that the engine's texts about a failing script still reach
  // the caller.
  messages = std::move(reply.messages);
  // An execution error becomes a time-out only when the budget had shortened the deadline and is
  // spent by now. With a helper deadline of 5000 ms and 1200 ms of budget left, the helper gets
  // 1200; a crash after 300 ms stays an execution error, since within(until, 1) still gives 1.
  if (ran != 0)
    return ran == ZULPROXY_ERROR_SCRIPT_EXECUTION_ERROR && deadline_ms < settings.deadline_ms &&
                   within(until, 1) == 0
               ? int(ZULPROXY_ERROR_TIMEOUT)
               : ran;
  // A 0 from run_helper only says that a reply came; the outcome of the script itself is in the
  // reply.
  if (reply.error != 0) return int(reply.error);
  list = std::move(reply.list);
  // Only successes get this far, so a failure is tried afresh on the next call. An empty list,
  // meaning a direct connection, is kept as well.
  if (settings.cache_seconds > 0) session.answers.store(script_url, target_url, list);
  return 0;
}

}  // namespace

extern "C" {

ZULPROXY_API zulproxy_session* zulproxy_open(void) {
  if (!start_http_client()) return nullptr;
  return new (std::nothrow) zulproxy_session;
}

ZULPROXY_API int zulproxy_set_timeouts(zulproxy_session* session, int resolve_ms, int connect_ms,
                                       int send_ms, int receive_ms) {
  if (session == nullptr) return 0;
  session->resolve_ms = or_default(resolve_ms, ZULPROXY_DEFAULT_RESOLVE_MS);
  session->connect_ms = or_default(connect_ms, ZULPROXY_DEFAULT_CONNECT_MS);
  session->send_ms = or_default(send_ms, ZULPROXY_DEFAULT_SEND_MS);
  session->receive_ms = or_default(receive_ms, ZULPROXY_DEFAULT_RECEIVE_MS);
  return 1;
}

ZULPROXY_API int zulproxy_get_proxy_for_url(zulproxy_session* session, const char* script_url,
                                            const char* target_url, int auto_logon,
                                            char* proxy_list, size_t proxy_list_size, int* error) {
  return zulproxy_find_proxy(session, script_url, target_url, auto_logon, proxy_list,
                             proxy_list_size, error, 0, nullptr, 0);
}

ZULPROXY_API int zulproxy_find_proxy(zulproxy_session* session, const char* script_url,
                                     const char* target_url, int auto_logon, char* proxy_list,
                                     size_t proxy_list_size, int* error, int budget_ms,
                                     char* messages, size_t messages_size) {
  // No logon credentials of the user exist here: a challenged fetch is
  // answered as without them.
  (void)auto_logon;
  std::optional<Clock::time_point> until;
  if (budget_ms > 0) until = Clock::now() + std::chrono::milliseconds(budget_ms);
  // This value stands when the argument check below fails, as the guarded call is then skipped.
  int status = ZULPROXY_ERROR_INVALID_PARAMETER;
  if (proxy_list != nullptr && proxy_list_size > 0) proxy_list[0] = '\0';
  if (messages != nullptr && messages_size > 0) messages[0] = '\0';
  if (session != nullptr && script_url != nullptr && target_url != nullptr && proxy_list != nullptr &&
      proxy_list_size > 0) {
    // Exceptions are turned into error values here, because none may cross the C interface.
    status = zul::boundary::guarded_with(
        [&] {
          std::string list, printed;
          int found = find_proxy(*session, script_url, target_url, until, list, printed);
          if (messages != nullptr && messages_size > 0) {
            // One byte stays free for the terminator: 20 printed bytes and a size of 8 give 7
            // bytes and the zero.
            const size_t n = std::min(printed.size(), messages_size - 1);
            std::memcpy(messages, printed.data(), n);
            messages[n] = '\0';
          }
          if (found != 0) return found;
          // Equal sizes fail too, since the terminator needs a byte: "a:1;b:2" has 7 characters
          // and takes 8 bytes. Unlike the messages, the list is not cut, as a shortened address
          // would name another proxy.
          if (list.size() >= proxy_list_size) return int(ZULPROXY_ERROR_INSUFFICIENT_BUFFER);
          std::memcpy(proxy_list, list.c_str(), list.size() + 1);
          return 0;
        },
        [](zul::boundary::Thrown why) {
          return why == zul::boundary::Thrown::out_of_memory
                     ? int(ZULPROXY_ERROR_NOT_ENOUGH_MEMORY)
                     : int(ZULPROXY_ERROR_AUTO_PROXY_SERVICE_ERROR);
        });
  }
  if (error != nullptr) *error = status;
  return status == 0 ? 1 : 0;
}

}  // extern "C"
