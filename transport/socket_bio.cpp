// The socket I/O object of the library's TLS connections.
#include "transport/socket_bio.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/platform.h"

namespace zul::transport {
namespace {

// The descriptor is stored in the data pointer's own value, as socket_ctrl puts it there; it
// points to nothing and needs no freeing.
int fd_of(BIO* bio) { return int(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

int socket_write(BIO* bio, const char* bytes, int length) {
  if (bytes == nullptr || length <= 0) return 0;
  // The retry test below reads errno, so a value left by an earlier call must not survive.
  errno = 0;
  ssize_t n = platform::sock_send(fd_of(bio), bytes, size_t(length));
  BIO_clear_retry_flags(bio);
  // With the retry flag set, the TLS layer reports "want write" for a socket that is merely busy,
  // instead of a broken connection.
  if (n <= 0 && BIO_sock_should_retry(-1)) BIO_set_retry_write(bio);
  return n < 0 ? -1 : int(n);
}

int socket_read(BIO* bio, char* out, int size) {
  if (out == nullptr || size <= 0) return 0;
  errno = 0;
  ssize_t n = platform::sock_recv(fd_of(bio), out, size_t(size));
  BIO_clear_retry_flags(bio);
  if (n == 0) {
    // Lets the TLS layer tell a TCP close from a close notification.
    BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  } else if (n < 0 && BIO_sock_should_retry(-1)) {
    BIO_set_retry_read(bio);
  }
  return n < 0 ? -1 : int(n);
}

int socket_puts(BIO* bio, const char* text) {
  return text == nullptr ? 0 : socket_write(bio, text, int(std::strlen(text)));
}

long socket_ctrl(BIO* bio, int command, long number, void* pointer) {
  switch (command) {
    case BIO_C_SET_FD:
      BIO_set_data(bio, reinterpret_cast<void*>(intptr_t(*static_cast<int*>(pointer))));
      BIO_set_shutdown(bio, int(number));
      // Until this is set, OpenSSL refuses reads and writes on the object.
      BIO_set_init(bio, 1);
      return 1;
    case BIO_C_GET_FD:
      if (!BIO_get_init(bio)) return -1;
      if (pointer != nullptr) *static_cast<int*>(pointer) = fd_of(bio);
      return fd_of(bio);
    case BIO_CTRL_GET_CLOSE:
      return BIO_get_shutdown(bio);
    case BIO_CTRL_SET_CLOSE:
      BIO_set_shutdown(bio, int(number));
      return 1;
    case BIO_CTRL_EOF:
      // The mark socket_read sets at end of stream; clearing the retry flags leaves it in place.
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0;
    case BIO_CTRL_DUP:
    // Nothing is buffered here, so a flush has no work, but it must report success or the
    // handshake fails.
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

BIO_METHOD* make_socket_method() {
  int index = BIO_get_new_index();
  if (index == -1) return nullptr;
  // The descriptor type bit lets OpenSSL find this object when asked for a connection's file
  // descriptor.
  BIO_METHOD* method = BIO_meth_new(index | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "zul socket");
  if (method == nullptr) return nullptr;
  BIO_meth_set_write(method, socket_write);
  BIO_meth_set_read(method, socket_read);
  BIO_meth_set_puts(method, socket_puts);
  BIO_meth_set_ctrl(method, socket_ctrl);
  return method;
}

// Made once, kept for the life of the process.
BIO_METHOD* socket_method() {
  // Initialised once even when threads race; a null result is kept as well.
  static BIO_METHOD* const method = make_socket_method();
  return method;
}

}  // namespace

BIO* new_socket_bio(int socket) {
  BIO_METHOD* method = socket_method();
  BIO* bio = method ? BIO_new(method) : nullptr;
  // Arrives in socket_ctrl as BIO_C_SET_FD, which stores the socket and makes the object usable.
  if (bio != nullptr) BIO_set_fd(bio, socket, BIO_NOCLOSE);
  return bio;
}

}  // namespace zul::transport
