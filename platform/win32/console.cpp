// The console and the user's requests by console control event.
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/win32/win32.h"

namespace zul::platform {

namespace {

std::atomic<RequestHandler> g_stop{nullptr};

// Runs on a thread the system starts for the event.  Ctrl-C, Ctrl-Break
// and the window closing all ask to stop; for a closing window the system
// ends the process once the handler returns, so the stop is best effort.
BOOL WINAPI on_control_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      if (RequestHandler h = g_stop.load()) {
        h();
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

bool is_terminal(int fd) {
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  DWORD mode = 0;
  // A console answers GetConsoleMode; a pipe, a file or NUL does not
  // (_isatty would call NUL a terminal).
  return h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) != 0;
}

namespace {
UINT g_console_code_page = 0;
void restore_console_code_page() { ::SetConsoleOutputCP(g_console_code_page); }
}  // namespace

void raw_standard_streams() {
  for (int fd : {0, 1, 2}) ::_setmode(fd, _O_BINARY);
  const bool out = is_terminal(1), err = is_terminal(2);
  if (!out && !err) return;
  // The command writes UTF-8, and a console shows bytes in its output code
  // page (an OEM one such as 437 or 850), where "é" came out as two other
  // characters.  The console is the user's again after the command: its
  // code page is given back at exit.
  const UINT before = ::GetConsoleOutputCP();
  if (before == 0 || before == CP_UTF8 || !::SetConsoleOutputCP(CP_UTF8)) return;
  g_console_code_page = before;
  std::atexit(restore_console_code_page);
  // Unbuffered, the run time hands a console one byte at a time, and a
  // character of several bytes cut so is shown as two replacement
  // characters; buffered, each flush carries whole texts (the command
  // flushes what must show at once).
  if (out) std::setvbuf(stdout, nullptr, _IOFBF, 1 << 14);
  if (err) std::setvbuf(stderr, nullptr, _IOFBF, 1 << 14);
}

void ignore_broken_pipes() {}

void on_stop_request(RequestHandler handler) {
  RequestHandler before = g_stop.exchange(handler);
  if (handler && !before) ::SetConsoleCtrlHandler(&on_control_event, TRUE);
  if (!handler && before) ::SetConsoleCtrlHandler(&on_control_event, FALSE);
}

void on_reload_request(RequestHandler) {}

}  // namespace zul::platform
