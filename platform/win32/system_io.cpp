// The system I/O table on Windows: the C run time's descriptor functions
// for files, Winsock for sockets (whose handles are not descriptors).
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string_view>
#include <thread>

#include "platform/win32/win32.h"

namespace zul::platform {
namespace win32 {

int errno_of_wsa(int wsa_error) {
  switch (wsa_error) {
    case WSAEINTR: return EINTR;
    case WSAEWOULDBLOCK: return EAGAIN;
    // A receive or send time-out ends the call as a non-blocking socket
    // with nothing to do would.
    case WSAETIMEDOUT: return EAGAIN;
    case WSAECONNRESET: return ECONNRESET;
    case WSAECONNABORTED: return ECONNABORTED;
    case WSAESHUTDOWN: return EPIPE;
    case WSAENOTCONN: return ENOTCONN;
    case WSAENOTSOCK: return EBADF;
    case WSAEBADF: return EBADF;
    case WSAEINVAL: return EINVAL;
    case WSAEMSGSIZE: return EMSGSIZE;
    case WSAENOBUFS: return ENOBUFS;
    case WSAECONNREFUSED: return ECONNREFUSED;
    case WSAEINPROGRESS: return EINPROGRESS;
    case WSAENETDOWN: return ENETDOWN;
    case WSAENETUNREACH: return ENETUNREACH;
    case WSAEHOSTUNREACH: return EHOSTUNREACH;
    case WSAEADDRINUSE: return EADDRINUSE;
    case WSAEADDRNOTAVAIL: return EADDRNOTAVAIL;
    case WSAEACCES: return EACCES;
    default: return EIO;
  }
}

void fill_unique_letters(char* six) {
  constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng(std::random_device{}() ^
                                   std::hash<std::thread::id>{}(std::this_thread::get_id()));
  uint64_t r = rng();
  for (size_t k = 0; k < 6; ++k) {
    six[k] = kAlphabet[r % kAlphabet.size()];
    r /= kAlphabet.size();
  }
}

}  // namespace win32
namespace {

// One call moves at most INT_MAX bytes; the callers loop for the rest.
unsigned int clamp(size_t n) { return n > size_t(INT_MAX) ? unsigned(INT_MAX) : unsigned(n); }

int sys_open(const char* path, int flags, int mode) {
  // The POSIX owner bits of MODE: without owner write the file is made
  // read-only, as _wopen understands it.
  const int pmode = (mode & 0200) != 0 ? (_S_IREAD | _S_IWRITE) : _S_IREAD;
  return ::_wopen(win32::wide(path).c_str(), flags, pmode);
}
ssize_t sys_read(int fd, void* buf, size_t n) { return ::_read(fd, buf, clamp(n)); }
ssize_t sys_write(int fd, const void* buf, size_t n) { return ::_write(fd, buf, clamp(n)); }
off_t sys_seek(int fd, off_t offset, int whence) { return ::_lseeki64(fd, offset, whence); }
int sys_close(int fd) { return ::_close(fd); }

ssize_t sock_result(int r) {
  if (r == SOCKET_ERROR) {
    errno = win32::errno_of_wsa(::WSAGetLastError());
    return -1;
  }
  return r;
}
ssize_t sys_recv(int sock, void* buf, size_t n) {
  return sock_result(::recv(SOCKET(sock), static_cast<char*>(buf), int(clamp(n)), 0));
}
ssize_t sys_send(int sock, const void* buf, size_t n) {
  return sock_result(::send(SOCKET(sock), static_cast<const char*>(buf), int(clamp(n)), 0));
}
int sys_sock_close(int sock) { return ::closesocket(SOCKET(sock)) == 0 ? 0 : -1; }

// No sendfile for descriptors of the C run time: one read at OFFSET and
// one send of what it gave.  The read is positioned, since one file may be
// sent on several threads at once.
ssize_t sys_send_file(int sock, int fd, int64_t offset, size_t n) {
  char buf[65536];
  const ssize_t got = read_at(fd, buf, n < sizeof buf ? n : sizeof buf, offset);
  if (got <= 0) return got;
  return sys_send(sock, buf, size_t(got));
}

// The C run time has no exclusive-create of a unique name: letters drawn at
// random in place of "XXXXXX" until _wopen creates a new file.  Letters of
// one case only, since names differing in case alone are one file here.
// Each thread draws from its own generator, so that loads on several
// threads do not walk the same sequence of names.
int sys_create_unique(char* path_template) {
  const size_t length = std::strlen(path_template);
  if (length < 6 || std::string_view(path_template + length - 6) != "XXXXXX") {
    errno = EINVAL;
    return -1;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    win32::fill_unique_letters(path_template + length - 6);
    const int fd = sys_open(path_template, _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

constexpr Io kSystemIo{sys_open, sys_read, sys_write,      sys_seek,         sys_close,
                       sys_recv, sys_send, sys_sock_close, sys_create_unique, sys_send_file};

}  // namespace

const Io& system_io() { return kSystemIo; }

}  // namespace zul::platform
