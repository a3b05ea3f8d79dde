// Ctrl-C during network work: instead of ending the process at once, the
// request is remembered and the connection's waits are ended, so that the
// command can say what it kept.
#pragma once

namespace zul::tool {

class InterruptGuard {
 public:
  // While the guard lives, a stop request (SIGINT, SIGTERM; Ctrl-C on
  // Windows) ends every wait on SOCK and is remembered.
  explicit InterruptGuard(int sock);
  // The default handling again: a stop request ends the process.
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  // True once a stop request came while a guard lived.
  static bool requested();
};

}  // namespace zul::tool
