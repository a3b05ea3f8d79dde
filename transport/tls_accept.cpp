// The server end of a TLS connection: credentials, a required client
// certificate, the handshake on a socket the caller has accepted.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <zul.h>
#include <zulutil.h>

#include "platform/platform.h"
#include "transport/conn_limits.h"
#include "transport/connection.h"
#include "transport/server_credentials.h"
#include "transport/socket_bio.h"
#include "transport/tls_policy.h"
#include "report/report.h"

namespace zul::transport {
namespace {

// Certificate, private key and CA certificates into CONTEXT, and the
// client-certificate requirement.  0, or -1 (errors written) when a file
// cannot be loaded.
int load_server_credentials(SSL_CTX* context) try {
  const std::string certificate = credential_path("server.crt");
  const std::string key = credential_path("server.key");
  const std::string authorities = credential_path("cacert.pem");

  if (SSL_CTX_use_certificate_file(context, certificate.c_str(), SSL_FILETYPE_PEM) <= 0) {
    dump_tls_errors();
    return ZUL_E_FAIL;
  }
  SSL_CTX_set_default_passwd_cb(context, passphrase_callback);
  if (SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) <= 0) {
    dump_tls_errors();
    return ZUL_E_FAIL;
  }
  if (SSL_CTX_load_verify_locations(context, authorities.c_str(), nullptr) <= 0) {
    dump_tls_errors();
    return ZUL_E_FAIL;
  }
  SSL_CTX_set_verify(context,
                     SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE,
                     verify_callback);
  return 0;
} catch (...) {  // no memory for a path
  return ZUL_E_FAIL;
}

}  // namespace
}  // namespace zul::transport

using namespace zul::transport;

extern "C" ZUL_API int KT_accept(int32_t socket, KT_conn* conn) {
  // The socket is taken over in every case: kept in the record, or closed.
  auto refuse = [socket]() {
    if (socket >= 0) zul::platform::sock_close(socket);
    return ZUL_E_FAIL;
  };
  if (conn == nullptr) return refuse();
  make_empty(conn);
  if (socket < 0) return ZUL_E_FAIL;
  // Limits kept for an earlier socket of the same number are not this one's.
  forget_limits(socket);

  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) {
    dump_tls_errors();
    return refuse();
  }
  if (!apply_tls_policy(context) || load_server_credentials(context) != 0) {
    dump_tls_errors();
    SSL_CTX_free(context);
    return refuse();
  }
  SSL* ssl = SSL_new(context);
  if (ssl == nullptr) {
    dump_tls_errors();
    SSL_CTX_free(context);
    return refuse();
  }
  set_sock_timeout(socket, -1);
  BIO* bio = new_socket_bio(socket);
  if (bio == nullptr) {
    dump_tls_errors();
    SSL_free(ssl);
    SSL_CTX_free(context);
    return refuse();
  }
  SSL_set_bio(ssl, bio, bio);
  ERR_clear_error();
  if (SSL_accept(ssl) <= 0) {
    dump_tls_errors();
    SSL_free(ssl);
    SSL_CTX_free(context);
    return refuse();
  }
  conn->tls_context = context;
  conn->tls_connection = ssl;
  conn->sock = socket;
  return 1;
}
