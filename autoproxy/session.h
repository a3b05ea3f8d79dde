// The session behind the module's handle: its four time-outs and its
// recent answers.
#pragma once

#include <atomic>
#include <cstdint>

#include "autoproxy/answer_cache.h"
#include "autoproxy/autoproxy.h"
#include "autoproxy/settings.h"

struct zulproxy_session {
  std::atomic<int> resolve_ms{ZULPROXY_DEFAULT_RESOLVE_MS};
  std::atomic<int> connect_ms{ZULPROXY_DEFAULT_CONNECT_MS};
  std::atomic<int> send_ms{ZULPROXY_DEFAULT_SEND_MS};
  std::atomic<int> receive_ms{ZULPROXY_DEFAULT_RECEIVE_MS};
  zul::autoproxy::AnswerCache answers{zul::autoproxy::kCacheEntries};
};

namespace zul::autoproxy {

struct Timeouts {
  int resolve_ms;
  int connect_ms;
  int send_ms;
  int receive_ms;
  // The caller's bound on the whole fetch (INT32_MAX: none).
  int budget_ms = INT32_MAX;
};

}  // namespace zul::autoproxy
