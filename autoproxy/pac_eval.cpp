#include "autoproxy/pac_eval.h"

#include <pacparser.h>

#include "autoproxy/autoproxy.h"

namespace zul::autoproxy {

namespace {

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
                   std::string& answer) {
  answer.clear();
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
