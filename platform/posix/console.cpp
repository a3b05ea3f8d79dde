// The terminal and the user's requests by signal.
#include <signal.h>
#include <unistd.h>

#include "platform/platform.h"

namespace zul::platform {

namespace {

// Two globals hold the stop and reload callbacks, because a signal handler is given nothing but
// the signal number. Each setter stores its callback before it installs the handler that calls it;
// a null callback restores the default action.
RequestHandler g_stop = nullptr;
RequestHandler g_reload = nullptr;

void run_stop(int) {
  if (g_stop) g_stop();
}
void run_reload(int) {
  if (g_reload) g_reload();
}

void install(int signal_number, void (*handler)(int), bool resume_waits) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  // Without SA_RESTART a wait cut short by a stop signal returns EINTR.
  sa.sa_flags = resume_waits ? SA_RESTART : 0;
  sigaction(signal_number, &sa, nullptr);
}

}  // namespace

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

void raw_standard_streams() {}

void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

void on_stop_request(RequestHandler handler) {
  g_stop = handler;
  install(SIGINT, handler ? &run_stop : SIG_DFL, false);
  install(SIGTERM, handler ? &run_stop : SIG_DFL, false);
}

void on_reload_request(RequestHandler handler) {
  g_reload = handler;
  install(SIGHUP, handler ? &run_reload : SIG_DFL, true);
}

}  // namespace zul::platform
