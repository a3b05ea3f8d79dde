// Accepting TLS connections with a shared server context: the blocking
// form and the stepwise form that an event loop drives.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <zul.h>
#include <zulutil.h>

#include "boundary/c_boundary.h"
#include "platform/platform.h"
#include "transport/conn_limits.h"
#include "transport/connection.h"
#include "transport/socket_bio.h"
#include "transport/tls_failure.h"

namespace zul::transport {
namespace {

// Makes the TLS object on SOCKET for CONTEXT and puts both, with a new
// reference to CONTEXT, into CONN.  False (socket closed, CONN empty) when
// an object cannot be made.
bool start(SSL_CTX* context, int socket, KT_conn* conn) {
  SSL* ssl = SSL_new(context);
  BIO* bio = ssl != nullptr ? new_socket_bio(socket) : nullptr;
  if (bio == nullptr) {
    SSL_free(ssl);
    ERR_clear_error();
    platform::sock_close(socket);
    note_tls_failure(ZUL_E_NO_MEMORY, "no memory for a TLS connection");
    return false;
  }
  SSL_set_bio(ssl, bio, bio);
  SSL_set_accept_state(ssl);
  SSL_CTX_up_ref(context);
  conn->tls_context = context;
  conn->tls_connection = ssl;
  conn->sock = socket;
  return true;
}

// Why the handshake of SSL failed, after SSL_accept gave RESULT.
void note_handshake_failure(SSL* ssl, int result) {
  const int error = SSL_get_error(ssl, result);
  const long verdict = SSL_get_verify_result(ssl);
  std::string text;
  int code = ZUL_E_TLS_HANDSHAKE;
  if (verdict != X509_V_OK) {
    code = ZUL_E_TLS_VERIFY;
    text = std::string("client certificate refused: ") + X509_verify_cert_error_string(verdict);
    ERR_clear_error();
  } else if (error == SSL_ERROR_SSL) {
    unsigned long first = ERR_peek_error();
    if (ERR_GET_REASON(first) == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE)
      text = "no client certificate", code = ZUL_E_TLS_VERIFY;
    else
      text = "handshake failed: " + take_tls_error_text("protocol error");
  } else if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    text = "handshake timed out";
  } else {
    // SSL_ERROR_SYSCALL or SSL_ERROR_ZERO_RETURN: the transport ended.
    text = errno != 0 ? std::string("the peer went away during the handshake: ") + std::strerror(errno)
                      : "the peer closed during the handshake";
  }
  ERR_clear_error();
  note_tls_failure(code, text);
}

}  // namespace

// Body of KT_send_close_notify.
int send_close_notify(KT_conn* conn);

}  // namespace zul::transport

using namespace zul::transport;

extern "C" {

ZUL_API int ZUL_CALL KT_accept_start(SSL_CTX* context, int32_t socket, KT_conn* conn) {
  if (conn != nullptr) make_empty(conn);
  if (context == nullptr || conn == nullptr || socket < 0) {
    if (socket >= 0) zul::platform::sock_close(socket);
    return -1;
  }
  // Limits kept for an earlier socket of the same number are not this one's.
  forget_limits(socket);
  return start(context, socket, conn) ? 1 : -1;
}

ZUL_API int ZUL_CALL KT_accept_step(KT_conn* conn) {
  if (conn == nullptr || conn->tls_connection == nullptr) return -1;
  SSL* ssl = conn->tls_connection;
  ERR_clear_error();
  errno = 0;
  const int result = SSL_do_handshake(ssl);
  if (result == 1) return KT_HANDSHAKE_DONE;
  switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ: return KT_HANDSHAKE_WANT_READ;
    case SSL_ERROR_WANT_WRITE: return KT_HANDSHAKE_WANT_WRITE;
    default: note_handshake_failure(ssl, result); return -1;
  }
}

ZUL_API int ZUL_CALL KT_accept_with_context(SSL_CTX* context, int32_t socket, KT_conn* conn) {
  if (KT_accept_start(context, socket, conn) != 1) return -1;
  set_sock_timeout(socket, -1);
  SSL* ssl = conn->tls_connection;
  ERR_clear_error();
  errno = 0;
  // A blocking socket: "want" here means its time-out ran out.
  const int result = SSL_accept(ssl);
  if (result == 1) return 1;
  note_handshake_failure(ssl, result);
  KT_close(conn);
  return -1;
}

ZUL_API int ZUL_CALL KT_session_reused(const KT_conn* conn) {
  if (conn == nullptr || conn->tls_connection == nullptr) return 0;
  return SSL_session_reused(conn->tls_connection) == 1 ? 1 : 0;
}

ZUL_API int ZUL_CALL KT_send_close_notify(KT_conn* conn) {
  return zul::boundary::guarded(-1, [&] { return send_close_notify(conn); });
}

}  // extern "C"

namespace zul::transport {

int send_close_notify(KT_conn* conn) {
  if (conn == nullptr) return -1;
  SSL* ssl = conn->tls_connection;
  if (ssl == nullptr) return 0;
  ERR_clear_error();
  errno = 0;
  // 0: sent, the peer's notification not yet seen; 1: both done.
  const int result = SSL_shutdown(ssl);
  if (result >= 0) return 1;
  // A non-blocking socket that cannot take it yet: the notification waits
  // in the TLS object for the next call.
  switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_WRITE: ERR_clear_error(); return KT_IO_WANT_WRITE;
    case SSL_ERROR_WANT_READ: ERR_clear_error(); return KT_IO_WANT_READ;
    default: break;
  }
  const char* why = errno != 0 ? std::strerror(errno) : "the close notification could not be sent";
  note_tls_failure(ZUL_E_TLS_HANDSHAKE, take_tls_error_text(why));
  return -1;
}

}  // namespace zul::transport
