// The connection record and its byte-level reads and writes.  Accepted
// connections move their data through the TLS object; connections from
// KT_connect carry no TLS objects and use the socket directly.
#include "transport/connection.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>

#include "boundary/c_boundary.h"
#include "platform/platform.h"
#include "report/report.h"
#include "transport/conn_limits.h"
#include "transport/tls_failure.h"

namespace zul::transport {

void make_empty(KT_conn* conn) {
  conn->tls_context = nullptr;
  conn->tls_connection = nullptr;
  conn->sock = -1;
  std::memset(conn->host, 0, sizeof conn->host);
  conn->port = 0;
  conn->road = ZUL_ROAD_NONE;
}

bool can_send_file(const KT_conn* conn) {
  return conn != nullptr && conn->tls_connection == nullptr && conn->sock >= 0 && platform::sock_can_send_file();
}

int64_t send_file_part(KT_conn* conn, int fd, int64_t offset, size_t length) {
  if (!can_send_file(conn) || fd < 0 || offset < 0) return ZUL_E_FAIL;
  if (length == 0) return 0;
  if (!before_transfer(conn->sock)) return ZUL_E_FAIL;
  const auto started = Clock::now();
  const ssize_t n = platform::sock_send_file(conn->sock, fd, offset, length);
  if (n < 0) {
    after_failure(conn->sock, errno);
    return ZUL_E_FAIL;
  }
  if (n > 0 && size_t(n) < length) after_partial_send(conn->sock, started);
  return n;
}

int ZUL_CALL conn_read(KT_conn* conn, void* buffer, int size) {
  int n = KT_read(conn, buffer, size);
  if (n < 0) return ZUL_E_FAIL;
  if (n == 0) return ZUL_E_CLOSED;
  return n;
}

bool conn_input_waiting(KT_conn* conn) {
  if (conn->tls_connection != nullptr && SSL_pending(conn->tls_connection) > 0) return true;
  return platform::sock_readable_now(conn->sock);
}

namespace {

// A failure inside TLS after the handshake: most often the peer's alert
// that ends a handshake it refused late, as a TLS 1.3 server does when the
// client certificate is missing or not trusted.
void note_session_failure() {
  report::fail(ZUL_E_TLS_HANDSHAKE, "TLS: the session failed: %s", take_tls_error_text("protocol error").c_str());
}

// A write that failed because the peer cut the connection (not a stall):
// its last words, typically the alert of a handshake it refused late, may
// already be in and say why.  Read only when they are, so it never waits.
void read_last_words(SSL* ssl, int sock) {
  if (!platform::sock_readable_now(sock)) return;
  ERR_clear_error();
  char byte;
  const int n = SSL_read(ssl, &byte, 1);
  if (n <= 0 && SSL_get_error(ssl, n) == SSL_ERROR_SSL) note_session_failure();
}

// What a failed non-blocking transfer on SSL after RESULT means, with
// ERROR the errno it left: a wait for the socket, the peer's clean end,
// or a failure whose reason is recorded.
int nowait_outcome(SSL* ssl, int result, int error) {
  const int reason = SSL_get_error(ssl, result);
  switch (reason) {
    case SSL_ERROR_WANT_READ: return KT_IO_WANT_READ;
    case SSL_ERROR_WANT_WRITE: return KT_IO_WANT_WRITE;
    case SSL_ERROR_ZERO_RETURN: ERR_clear_error(); return KT_IO_CLOSED;
    case SSL_ERROR_SSL: note_session_failure(); break;
    default:
      report::fail(ZUL_E_FAIL, "TLS: the connection failed: %s",
                   error != 0 ? std::strerror(error) : "the peer went away without the close notification");
  }
  ERR_clear_error();
  return ZUL_E_FAIL;
}

// The same for a plain socket, from the errno of a failed receive or send.
int plain_nowait_outcome(int error, int want) {
  if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return want;
  report::fail(ZUL_E_FAIL, "the connection failed: %s", std::strerror(error));
  return ZUL_E_FAIL;
}

}  // namespace

int read_nowait(KT_conn* conn, void* buffer, int32_t size, int32_t* out_count) {
  if (out_count != nullptr) *out_count = 0;
  if (conn == nullptr || buffer == nullptr || out_count == nullptr || size < 1) return ZUL_E_FAIL;
  if (SSL* ssl = conn->tls_connection) {
    ERR_clear_error();
    errno = 0;
    const int n = SSL_read(ssl, buffer, size);
    if (n > 0) {
      *out_count = n;
      return KT_IO_DONE;
    }
    return nowait_outcome(ssl, n, errno);
  }
  if (conn->sock < 0) return ZUL_E_FAIL;
  const ssize_t n = platform::sock_recv(conn->sock, buffer, size_t(size));
  if (n == 0) return KT_IO_CLOSED;
  if (n < 0) return plain_nowait_outcome(errno, KT_IO_WANT_READ);
  *out_count = int32_t(n);
  return KT_IO_DONE;
}

int write_nowait(KT_conn* conn, const void* bytes, int32_t length, int32_t* out_count) {
  if (out_count != nullptr) *out_count = 0;
  if (conn == nullptr || bytes == nullptr || out_count == nullptr || length < 1) return ZUL_E_FAIL;
  if (SSL* ssl = conn->tls_connection) {
    // A retry comes from the caller's buffer at the same offset, but
    // perhaps after the caller's buffer object moved.
    SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    ERR_clear_error();
    errno = 0;
    const int n = SSL_write(ssl, bytes, length);
    if (n > 0) {
      *out_count = n;
      return KT_IO_DONE;
    }
    return nowait_outcome(ssl, n, errno);
  }
  if (conn->sock < 0) return ZUL_E_FAIL;
  const ssize_t n = platform::sock_send(conn->sock, bytes, size_t(length));
  if (n < 0) return plain_nowait_outcome(errno, KT_IO_WANT_WRITE);
  if (n == 0) return KT_IO_WANT_WRITE;
  *out_count = int32_t(n);
  return KT_IO_DONE;
}

}  // namespace zul::transport

using zul::transport::make_empty;
using zul::transport::note_session_failure;
using zul::transport::read_last_words;

extern "C" {

ZUL_API int KT_read(KT_conn* conn, void* buffer, int32_t size) {
  if (conn == nullptr || buffer == nullptr || size < 0) return ZUL_E_FAIL;
  if (size == 0) return 0;
  if (!zul::transport::before_transfer(conn->sock)) return ZUL_E_FAIL;
  if (SSL* ssl = conn->tls_connection) {
    // A stale entry on this thread's queue would turn the verdict of
    // SSL_get_error into SSL_ERROR_SSL.
    ERR_clear_error();
    int n = SSL_read(ssl, buffer, size);
    if (n > 0) return n;
    // Only the peer's close notification counts as a clean close; a TCP
    // close without it (a cut-off stream) is a failure.
    const int error = errno;
    int reason = SSL_get_error(ssl, n);
    if (reason == SSL_ERROR_SSL) note_session_failure();
    ERR_clear_error();
    if (reason == SSL_ERROR_ZERO_RETURN) return 0;
    zul::transport::after_failure(conn->sock, error);
    return ZUL_E_FAIL;
  }
  if (conn->sock < 0) return ZUL_E_FAIL;
  ssize_t n = zul::platform::sock_recv(conn->sock, buffer, size_t(size));
  if (n < 0) zul::transport::after_failure(conn->sock, errno);
  return n < 0 ? ZUL_E_FAIL : int(n);
}

ZUL_API int KT_write(KT_conn* conn, const void* bytes, int32_t length) {
  if (conn == nullptr || bytes == nullptr || length < 0) return ZUL_E_FAIL;
  if (length == 0) return 0;
  if (!zul::transport::before_transfer(conn->sock)) return ZUL_E_FAIL;
  if (SSL* ssl = conn->tls_connection) {
    ERR_clear_error();
    int n = SSL_write(ssl, bytes, length);
    if (n > 0) return n;
    const int error = errno;
    const int reason = SSL_get_error(ssl, n);
    if (reason == SSL_ERROR_SSL)
      note_session_failure();
    else if (reason == SSL_ERROR_SYSCALL && !BIO_sock_should_retry(-1))
      read_last_words(ssl, conn->sock);
    ERR_clear_error();
    zul::transport::after_failure(conn->sock, error);
    return ZUL_E_FAIL;
  }
  if (conn->sock < 0) return ZUL_E_FAIL;
  const auto started = zul::transport::Clock::now();
  ssize_t n = zul::platform::sock_send(conn->sock, bytes, size_t(length));
  if (n < 0) zul::transport::after_failure(conn->sock, errno);
  if (n >= 0 && n < length) zul::transport::after_partial_send(conn->sock, started);
  return n < 0 ? ZUL_E_FAIL : int(n);
}

ZUL_API int ZUL_CALL KT_read_nowait(KT_conn* conn, void* buffer, int32_t size, int32_t* out_count) {
  return zul::boundary::guarded(ZUL_E_FAIL, [&] { return zul::transport::read_nowait(conn, buffer, size, out_count); });
}

ZUL_API int ZUL_CALL KT_write_nowait(KT_conn* conn, const void* bytes, int32_t length, int32_t* out_count) {
  return zul::boundary::guarded(ZUL_E_FAIL,
                                [&] { return zul::transport::write_nowait(conn, bytes, length, out_count); });
}

ZUL_API int KT_pending(KT_conn* conn) {
  if (conn == nullptr || conn->tls_connection == nullptr) return 0;
  return SSL_pending(conn->tls_connection);
}

ZUL_API void KT_close(KT_conn* conn) {
  if (conn == nullptr) return;
  if (SSL* ssl = conn->tls_connection) {
    // Answer the peer's close notification; otherwise drop the object
    // without sending anything.
    if (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN)
      SSL_shutdown(ssl);
    else
      SSL_clear(ssl);
    SSL_free(ssl);
    ERR_clear_error();
  }
  if (conn->tls_context != nullptr) SSL_CTX_free(conn->tls_context);
  if (conn->sock >= 0) {
    zul::transport::forget_limits(conn->sock);
    zul::platform::sock_close(conn->sock);
  }
  make_empty(conn);
}

ZUL_API int KT_connected(const KT_conn* conn) { return conn != nullptr && conn->sock >= 0 ? 1 : 0; }

ZUL_API int KT_get_local_addr(KT_conn* conn) {
  if (conn == nullptr) return ZUL_E_FAIL;
  return zul::platform::sock_local_address(conn->sock) ? 1 : ZUL_E_FAIL;
}

}  // extern "C"
