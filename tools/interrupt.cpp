/*
 * Connects a stop request to the guarded socket through globals, because the handler takes no
 * arguments.
 */
#include "interrupt.h"

#include <atomic>

#include "platform/platform.h"

namespace zul::tool {

namespace {

// Lock-free atomics only: the handler runs in a signal handler.
std::atomic<int> g_sock{-1};
std::atomic<bool> g_requested{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

void on_stop() {
  // Set before the waits are ended, so code woken by the interrupt already finds the request
  // noted.
  g_requested.store(true);
  platform::sock_interrupt(g_sock.load());
}

}  // namespace

InterruptGuard::InterruptGuard(int sock) {
  g_sock.store(sock);
  platform::on_stop_request(&on_stop);
}

InterruptGuard::~InterruptGuard() {
  platform::on_stop_request(nullptr);
  g_sock.store(-1);
}

bool InterruptGuard::requested() { return g_requested.load(); }

}  // namespace zul::tool
