#include "autoproxy/pac_eval.h"

#include <pacparser.h>

#include <cstdarg>
#include <algorithm>
#include <cstdio>

#include "autoproxy/autoproxy.h"

namespace zul::autoproxy {

namespace {

// Where the engine's messages go during the one evaluation of this process.
std::string* g_messages = nullptr;
size_t g_message_limit = 0;

int keep_message(const char* format, va_list args) {
  char line[1024];
  const int n = std::vsnprintf(line, sizeof line, format, args);
  if (n <= 0 || g_messages == nullptr) return 0;
  const size_t room = g_message_limit > g_messages->size() ? g_message_limit - g_messages->size() : 0;
  g_messages->append(line, std::min({size_t(n), sizeof line - 1, room}));
  return n;
}

// A fresh context per evaluation, so no script sees what an earlier one
// left behind; released however the evaluation ends.
class EngineContext {
 public:
  EngineContext() : ready_(pacparser_init() != 0) {}
  ~EngineContext() {
    if (ready_) pacparser_cleanup();
  }
  EngineContext(const EngineContext&) = delete;
  EngineContext& operator=(const EngineContext&) = delete;
  bool ready() const { return ready_; }

 private:
  bool ready_;
};

}  // namespace

int run_find_proxy(const std::string& script, const std::string& url, const std::string& host,
                   std::string& answer, std::string& messages, size_t limit) {
  answer.clear();
  messages.clear();
  g_messages = &messages;
  g_message_limit = limit;
  pacparser_set_error_printer(keep_message);
  EngineContext context;
  if (!context.ready()) return ZULPROXY_ERROR_AUTO_PROXY_SERVICE_ERROR;
  if (pacparser_parse_pac_string(script.c_str()) == 0) return ZULPROXY_ERROR_BAD_AUTO_PROXY_SCRIPT;
  // The text belongs to the engine and lives until the context ends.
  const char* result = pacparser_find_proxy(url.c_str(), host.c_str());
  if (result == nullptr) return ZULPROXY_ERROR_BAD_AUTO_PROXY_SCRIPT;
  answer.assign(result);
  return 0;
}

}  // namespace zul::autoproxy
