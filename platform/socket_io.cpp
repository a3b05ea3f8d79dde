// Socket traffic through the I/O table.
#include <errno.h>

#include "platform/platform.h"

namespace zul::platform {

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

void sock_close(int sock) {
  if (sock >= 0) io().sock_close(sock);
}

}  // namespace zul::platform
