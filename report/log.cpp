// The log: one handler and one level for the process, lines at or below the
// level passed on.  Readers share a lock while they call the handler, so
// that a handler replaced by ZUL_set_log_handler is never called afterwards.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "report/report.h"

namespace zul::report {
namespace {

void ZUL_CALL write_stderr(int, const char* line, void*) {
  std::fputs(line, stderr);
  std::fflush(stderr);
}

std::shared_mutex g_handler_lock;
ZUL_log_handler g_handler = &write_stderr;
void* g_context = nullptr;
std::atomic<int> g_level{ZUL_LOG_INFO};

// Set while this thread runs the handler: lines the handler causes go
// straight to standard error instead of re-entering it.
thread_local bool t_in_handler = false;

void pass_on(int level, const char* line) noexcept {
  if (t_in_handler) {
    write_stderr(level, line, nullptr);
    return;
  }
  std::shared_lock<std::shared_mutex> hold(g_handler_lock);
  t_in_handler = true;
  g_handler(level, line, g_context);
  t_in_handler = false;
}

}  // namespace

bool enabled(int level) noexcept {
  return level >= ZUL_LOG_ERROR && level <= g_level.load(std::memory_order_relaxed);
}

void vlog(int level, const char* fmt, std::va_list args) noexcept {
  if (!enabled(level) || fmt == nullptr) return;
  char line[2048];
  int n = std::vsnprintf(line, sizeof line, fmt, args);
  if (n < 0) return;
  // A cut line keeps its line end, so that the next line starts afresh.
  size_t fmt_length = std::strlen(fmt);
  if (size_t(n) >= sizeof line && fmt_length > 0 && fmt[fmt_length - 1] == '\n')
    line[sizeof line - 2] = '\n';
  pass_on(level, line);
}

void log(int level, const char* fmt, ...) noexcept {
  std::va_list args;
  va_start(args, fmt);
  vlog(level, fmt, args);
  va_end(args);
}

}  // namespace zul::report

extern "C" ZUL_API void ZUL_set_log_handler(ZUL_log_handler handler, void* context) {
  using namespace zul::report;
  std::unique_lock<std::shared_mutex> hold(g_handler_lock);
  g_handler = handler != nullptr ? handler : &write_stderr;
  g_context = handler != nullptr ? context : nullptr;
}

extern "C" ZUL_API void ZUL_set_log_level(int level) {
  zul::report::g_level.store(level > ZUL_LOG_DEBUG ? ZUL_LOG_DEBUG : level,
                             std::memory_order_relaxed);
}
