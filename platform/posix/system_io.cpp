// The system I/O table: the POSIX calls behind every file and socket
// operation.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/platform.h"

namespace zul::platform {
namespace {

int sys_open(const char* path, int flags, int mode) {
  int fd;
  do fd = ::open(path, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}
ssize_t sys_read(int fd, void* buf, size_t n) { return ::read(fd, buf, n); }
ssize_t sys_write(int fd, const void* buf, size_t n) { return ::write(fd, buf, n); }
off_t sys_seek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }
int sys_close(int fd) { return ::close(fd); }
ssize_t sys_recv(int sock, void* buf, size_t n) { return ::recv(sock, buf, n, 0); }
// MSG_NOSIGNAL: a peer that went away gives EPIPE instead of killing the caller.
ssize_t sys_send(int sock, const void* buf, size_t n) { return ::send(sock, buf, n, MSG_NOSIGNAL); }

// glibc makes the name and the file (O_RDWR | O_CREAT | O_EXCL, mode 0600)
// and retries on a name that exists.  A failed call may leave the six
// letters changed, so an interrupted one puts them back first.
int sys_create_unique(char* path_template) {
  const size_t length = std::strlen(path_template);
  int fd;
  while ((fd = ::mkostemp(path_template, O_CLOEXEC)) < 0 && errno == EINTR && length >= 6)
    std::memset(path_template + length - 6, 'X', 6);
  return fd;
}

constexpr Io kSystemIo{sys_open, sys_read, sys_write, sys_seek,          sys_close,
                       sys_recv, sys_send, sys_close, sys_create_unique};

}  // namespace

const Io& system_io() { return kSystemIo; }

}  // namespace zul::platform
