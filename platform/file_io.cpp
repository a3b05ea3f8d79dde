// Reading and writing whole runs of bytes through the I/O table.
#include <errno.h>

#include "platform/platform.h"

namespace zul::platform {

ssize_t read_some(int fd, void* buf, size_t n) {
  ssize_t r;
  do r = io().read(fd, buf, n);
  while (r < 0 && errno == EINTR);
  return r;
}

ssize_t read_full(int fd, void* buf, size_t n) {
  size_t done = 0;
  auto* p = static_cast<uint8_t*>(buf);
  while (done < n) {
    ssize_t r = read_some(fd, p + done, n - done);
    if (r < 0) return -1;
    // The end of the file is no error: with 100 bytes asked and 60 left, the result is 60, so
    // callers compare it with N.
    if (r == 0) break;
    done += size_t(r);
  }
  return ssize_t(done);
}

bool write_full(int fd, const void* buf, size_t n) {
  auto* p = static_cast<const uint8_t*>(buf);
  while (n > 0) {
    ssize_t w = io().write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    // A write that takes zero bytes counts as failure, since repeating it could loop forever.
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

off_t seek(int fd, off_t offset, int whence) { return io().seek(fd, offset, whence); }

void close_fd(int fd) {
  // A negative descriptor was never opened, so there is nothing to close.
  if (fd >= 0) io().close(fd);
}

}  // namespace zul::platform
