// Socket traffic through the I/O table.
#include <errno.h>

#include <cstdio>
#include <iterator>

#include "platform/platform.h"

namespace zul::platform {

// Socket calls go through the table that io() returns, and receiving and sending are repeated
// while a signal interrupts them, so EINTR does not reach the caller. Sending a file depends on an
// optional table entry. The remaining helpers sort errno values and record how connection attempts
// ended.
ssize_t sock_recv(int sock, void* buf, size_t n) {
  ssize_t r;
  do r = io().recv(sock, buf, n);
  while (r < 0 && errno == EINTR);
  return r;
}

ssize_t sock_send(int sock, const void* buf, size_t n) {
  ssize_t r;
  do r = io().send(sock, buf, n);
  while (r < 0 && errno == EINTR);
  return r;
}

ssize_t sock_send_file(int sock, int fd, int64_t offset, size_t n) {
  const auto send_file = io().send_file;
  if (send_file == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  ssize_t r;
  do r = send_file(sock, fd, offset, n);
  while (r < 0 && errno == EINTR);
  return r;
}

bool sock_can_send_file() { return io().send_file != nullptr; }

void sock_close(int sock) {
  if (sock >= 0) io().sock_close(sock);
}

bool sock_timed_out(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT;
}

void ConnectTrace::add(const char* address, ConnectOutcome result) {
  outcome = result;
  // With the array full the attempt is not stored, but the outcome set above still tells how the
  // latest one ended.
  if (count == std::size(attempts)) return;
  ConnectAttempt& a = attempts[count++];
  std::snprintf(a.address, sizeof a.address, "%s", address);
  a.outcome = result;
}

ConnectOutcome connect_outcome_of(int error) {
  switch (error) {
    case ECONNREFUSED: return ConnectOutcome::refused;
    case ETIMEDOUT: return ConnectOutcome::timed_out;
    default: return ConnectOutcome::failed;
  }
}

}  // namespace zul::platform
