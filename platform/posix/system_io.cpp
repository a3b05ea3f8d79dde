// The system I/O table: the POSIX calls behind every file and socket
// operation.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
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

// sendfile has no MSG_NOSIGNAL: SIGPIPE is held back for the call, and
// one that the call raised is taken away again, so that the caller sees
// EPIPE (or a short count) as with a send.  A SIGPIPE that was pending
// before stays.
ssize_t sys_send_file(int sock, int fd, int64_t offset, size_t n) {
  sigset_t pipe_only, before;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
  off_t at = off_t(offset);
  const ssize_t r = ::sendfile(sock, fd, &at, n);
  const int error = errno;
  // A call that wrote part of its bytes before the peer went away returns
  // that count and still raises the signal: look at what is pending, not
  // at the result.
  sigpending(&pending);
  if (!was_pending && sigismember(&pending, SIGPIPE) == 1) {
    const timespec now{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = error;
  return r;
}

constexpr Io kSystemIo{sys_open, sys_read, sys_write, sys_seek,          sys_close,
                       sys_recv, sys_send, sys_close, sys_create_unique, sys_send_file};

}  // namespace

const Io& system_io() { return kSystemIo; }

}  // namespace zul::platform
