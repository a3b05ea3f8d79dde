// The client end of a TLS connection: one shared context per set of
// options, the road of KT_connect with a CONNECT tunnel through a proxy,
// verification of the server's chain and name, and resumption of the
// sessions that servers offer.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <new>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <zul.h>

#include "boundary/c_boundary.h"
#include "platform/platform.h"
#include "report/report.h"
#include "transport/connection.h"
#include "transport/http_head.h"
#include "transport/conn_limits.h"
#include "transport/socket_bio.h"
#include "transport/tls_failure.h"
#include "transport/tls_policy.h"

namespace zul::transport {
namespace {

// Contexts kept for reuse: each holds the trust store and the client
// credentials of one set of options.  The oldest goes first; connections
// that still use it keep their own reference.
constexpr size_t kContextLimit = 8;
// Sessions kept per context, one per host:port.
constexpr size_t kSessionLimit = 64;

// Room for the records that one receive may bring in.
constexpr size_t kReadBuffer = 4 * 16384 + 1024;

constexpr char kPassphraseVariable[] = "ZUL_CLIENT_KEY_PASSPHRASE";

// ---- sessions ----------------------------------------------------------------

// The sessions of one context by "host:port".  TLS 1.3 tickets are taken
// out when used (each is meant for one connection, and the server sends
// fresh ones); TLS 1.2 sessions stay until replaced.
class SessionStore {
 public:
  ~SessionStore() {
    for (auto& [key, session] : sessions_) SSL_SESSION_free(session);
  }
  // Takes over SESSION.
  void put(const std::string& key, SSL_SESSION* session) {
    std::lock_guard lock(mutex_);
    auto found = sessions_.find(key);
    if (found != sessions_.end()) {
      SSL_SESSION_free(found->second);
      found->second = session;
      return;
    }
    if (sessions_.size() >= kSessionLimit) {
      SSL_SESSION_free(sessions_.begin()->second);
      sessions_.erase(sessions_.begin());
    }
    sessions_.emplace(key, session);
  }
  // A reference for the caller to free, or nullptr.
  SSL_SESSION* take(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto found = sessions_.find(key);
    if (found == sessions_.end()) return nullptr;
    SSL_SESSION* session = found->second;
    if (SSL_SESSION_get_protocol_version(session) >= TLS1_3_VERSION) {
      sessions_.erase(found);
    } else {
      SSL_SESSION_up_ref(session);
    }
    return session;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, SSL_SESSION*> sessions_;
};

// Where a context keeps its SessionStore and a connection its "host:port".
int store_index() {
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* store, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<SessionStore*>(store);
      });
  return index;
}

int peer_index() {
  static const int index = SSL_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* key, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(key); });
  return index;
}

// A session the server offered, kept for the next connection to the same
// peer.  A copy is kept: the connection's own object is marked unusable
// when the connection ends without a close notification.
int on_new_session(SSL* ssl, SSL_SESSION* session) {
  auto* key = static_cast<std::string*>(SSL_get_ex_data(ssl, peer_index()));
  auto* store = static_cast<SessionStore*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), store_index()));
  if (key == nullptr || store == nullptr || !SSL_SESSION_is_resumable(session)) return 0;
  SSL_SESSION* copy = SSL_SESSION_dup(session);
  if (copy == nullptr) return 0;
  try {
    store->put(*key, copy);
  } catch (...) {
    SSL_SESSION_free(copy);
  }
  return 0;  // OpenSSL keeps its reference to SESSION
}

// ---- contexts ----------------------------------------------------------------

struct ContextOptions {
  std::string ca_file, ca_dir, cert_file, key_file;
  bool verify = true;
  std::string key() const {
    // NUL cannot be part of a path, so the joined key is unambiguous.
    return ca_file + '\0' + ca_dir + '\0' + cert_file + '\0' + key_file + '\0' + (verify ? '1' : '0');
  }
};

// The pass phrase of an enciphered client key from ZUL_CLIENT_KEY_PASSPHRASE,
// read each time and never kept; unset means the empty phrase.
int passphrase_callback(char* buffer, int size, int /*rwflag*/, void* /*user*/) {
  if (buffer == nullptr || size <= 0) return 0;
  const char* phrase = platform::env(kPassphraseVariable);
  size_t length = phrase ? strnlen(phrase, size_t(size) - 1) : 0;
  if (length > 0) std::memcpy(buffer, phrase, length);
  buffer[length] = '\0';
  return int(length);
}

struct ContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using ContextPtr = std::unique_ptr<SSL_CTX, ContextFree>;

// A new context for OPTIONS, or nullptr with the reason noted.
SSL_CTX* make_context(const ContextOptions& o) {
  ERR_clear_error();
  ContextPtr context(SSL_CTX_new(TLS_client_method()));
  if (context == nullptr || !apply_tls_policy(context.get())) {
    report::fail(ZUL_E_TLS_HANDSHAKE, "TLS: no client context: %s", take_tls_error_text("out of memory").c_str());
    return nullptr;
  }
  if (!o.ca_file.empty() || !o.ca_dir.empty()) {
    if (SSL_CTX_load_verify_locations(context.get(), o.ca_file.empty() ? nullptr : o.ca_file.c_str(),
                                      o.ca_dir.empty() ? nullptr : o.ca_dir.c_str()) != 1) {
      report::fail(ZUL_E_TLS_HANDSHAKE, "TLS: CA certificates %s cannot be loaded: %s",
           (o.ca_file.empty() ? o.ca_dir : o.ca_file).c_str(), take_tls_error_text("unreadable").c_str());
      return nullptr;
    }
  } else if (o.verify && SSL_CTX_set_default_verify_paths(context.get()) != 1) {
    report::fail(ZUL_E_TLS_HANDSHAKE, "TLS: the system trust store cannot be loaded: %s",
         take_tls_error_text("unreadable").c_str());
    return nullptr;
  }
  SSL_CTX_set_verify(context.get(), o.verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  if (!o.cert_file.empty()) {
    const std::string& key = o.key_file.empty() ? o.cert_file : o.key_file;
    SSL_CTX_set_default_passwd_cb(context.get(), passphrase_callback);
    if (SSL_CTX_use_certificate_chain_file(context.get(), o.cert_file.c_str()) != 1) {
      report::fail(ZUL_E_TLS_HANDSHAKE, "TLS: client certificate %s cannot be loaded: %s", o.cert_file.c_str(),
           take_tls_error_text("unreadable").c_str());
      return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(context.get(), key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(context.get()) != 1) {
      // The reason may say "bad decrypt", never the phrase itself.
      report::fail(ZUL_E_TLS_HANDSHAKE, "TLS: client key %s cannot be loaded: %s", key.c_str(),
           take_tls_error_text("unreadable").c_str());
      return nullptr;
    }
  }
  auto* store = new (std::nothrow) SessionStore;
  if (store == nullptr || SSL_CTX_set_ex_data(context.get(), store_index(), store) != 1) {
    delete store;
    report::fail(ZUL_E_NO_MEMORY, "TLS: no client context: out of memory");
    return nullptr;
  }
  // The library keeps the sessions itself, by peer; OpenSSL's own cache is
  // keyed by session id, which a client cannot look up by.
  SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(context.get(), on_new_session);
  // Large responses arrive as a stream of full records: taking several per
  // receive halves the system calls (without it each record costs two, its
  // header and its body).
  SSL_CTX_set_read_ahead(context.get(), 1);
  SSL_CTX_set_default_read_buffer_len(context.get(), kReadBuffer);
  return context.release();
}

// The contexts in use, newest first.
class ContextCache {
 public:
  ~ContextCache() {
    for (auto& [key, context] : contexts_) SSL_CTX_free(context);
  }
  // A context for OPTIONS with a reference for the caller, or nullptr.
  SSL_CTX* get(const ContextOptions& options) {
    const std::string key = options.key();
    {
      std::lock_guard lock(mutex_);
      for (auto it = contexts_.begin(); it != contexts_.end(); ++it) {
        if (it->first != key) continue;
        contexts_.splice(contexts_.begin(), contexts_, it);
        SSL_CTX_up_ref(it->second);
        return it->second;
      }
    }
    // Made outside the lock: loading files takes time.  Two threads may
    // both make one; the second is simply kept as well.
    SSL_CTX* made = make_context(options);
    if (made == nullptr) return nullptr;
    std::lock_guard lock(mutex_);
    if (contexts_.size() >= kContextLimit) {
      SSL_CTX_free(contexts_.back().second);
      contexts_.pop_back();
    }
    contexts_.emplace_front(key, made);
    SSL_CTX_up_ref(made);
    return made;
  }

 private:
  std::mutex mutex_;
  std::list<std::pair<std::string, SSL_CTX*>> contexts_;
};

ContextCache& contexts() {
  static ContextCache* const cache = new ContextCache;  // lives as long as the process
  return *cache;
}

// ---- the connection ----------------------------------------------------------

bool is_ip_literal(const std::string& host) {
  ASN1_OCTET_STRING* parsed = a2i_IPADDRESS(host.c_str());
  if (parsed == nullptr) return false;
  ASN1_OCTET_STRING_free(parsed);
  return true;
}

// "host:port", an IPv6 address in brackets.
std::string authority(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// The tunnel through the proxy that CONN is connected to.  True when it
// is open.
bool open_tunnel(KT_conn* conn, const std::string& target) {
  if (write_connect_head(conn, target) < 0) {
    report::fail(ZUL_E_CONNECT, "proxy: the CONNECT request for %s could not be sent", target.c_str());
    return false;
  }
  report::clear();
  const int status = read_connect_status(conn);
  if (status >= 200 && status <= 299) {
    report::log(ZUL_LOG_DEBUG, "proxy: tunnel to %s open (%d)\n", target.c_str(), status);
    return true;
  }
  // The tunnel ends at the proxy, so a 401 can only be the proxy's own
  // refusal of the credentials too (tinyproxy answers a wrong password so).
  if (status == 407 || status == 401)
    report::fail(ZUL_E_PROXY_AUTH, "proxy: authentication refused (%d) for CONNECT %s", status, target.c_str());
  else if (status < 0) {
    // A proxy that went silent: the read has recorded which limit ran out.
    const int why = report::last_code();
    if (why != ZUL_E_STALLED && why != ZUL_E_DEADLINE)
      report::fail(ZUL_E_HTTP_HEAD, "proxy: no valid answer to CONNECT %s", target.c_str());
  }
  else
    report::fail(ZUL_E_HTTP_STATUS, "proxy: CONNECT %s refused with status %d", target.c_str(), status);
  return false;
}

// Why the handshake on SSL failed, noted with its own reason.
void note_handshake_failure(SSL* ssl, const std::string& target) {
  const long verdict = SSL_get_verify_result(ssl);
  if (verdict == X509_V_ERR_HOSTNAME_MISMATCH || verdict == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    ERR_clear_error();
    report::fail(ZUL_E_TLS_HOSTNAME, "TLS: %s: the certificate is for another name (%s)", target.c_str(),
         X509_verify_cert_error_string(verdict));
  } else if (verdict != X509_V_OK) {
    ERR_clear_error();
    report::fail(ZUL_E_TLS_VERIFY, "TLS: %s: certificate verify failed: %s", target.c_str(),
         X509_verify_cert_error_string(verdict));
  } else {
    report::fail(ZUL_E_TLS_HANDSHAKE, "TLS: %s: handshake failed: %s", target.c_str(),
         take_tls_error_text("the connection ended").c_str());
  }
}

void report_established(SSL* ssl) {
  const char* version = SSL_get_version(ssl);
  const char* suite = SSL_get_cipher_name(ssl);
  std::string subject = "(none)";
  if (X509* peer = SSL_get1_peer_certificate(ssl)) {
    char text[256];
    X509_NAME_oneline(X509_get_subject_name(peer), text, sizeof text);
    subject = text;
    X509_free(peer);
  }
  report::log(ZUL_LOG_DEBUG, "TLS: %s, %s, server %s%s\n", version, suite, subject.c_str(),
        SSL_session_reused(ssl) ? ", session resumed" : "");
}

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// The handshake on the connection that CONN holds.  1 or -1 (CONN is then
// closed and empty).
int handshake(KT_conn* conn, SSL_CTX* context, const std::string& host, int port, bool check_name) {
  const std::string peer = authority(host, port);
  ERR_clear_error();
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(context));
  BIO* bio = ssl ? new_socket_bio(conn->sock) : nullptr;
  auto* key = bio ? new (std::nothrow) std::string(peer) : nullptr;
  if (key == nullptr) {
    if (bio != nullptr) BIO_free(bio);
    report::fail(ZUL_E_NO_MEMORY, "TLS: %s: out of memory", peer.c_str());
    return -1;
  }
  SSL_set_bio(ssl.get(), bio, bio);
  SSL_set_ex_data(ssl.get(), peer_index(), key);  // freed with the SSL object
  const bool ip = is_ip_literal(host);
  // Server names go out as SNI; addresses may not (RFC 6066).
  bool named = ip || SSL_set_tlsext_host_name(ssl.get(), host.c_str()) == 1;
  if (named && check_name) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    named = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
               : SSL_set1_host(ssl.get(), host.c_str()) == 1;
  }
  if (!named) {
    report::fail(ZUL_E_TLS_HANDSHAKE, "TLS: %s: the host name cannot be used", peer.c_str());
    return -1;
  }
  auto* store = static_cast<SessionStore*>(SSL_CTX_get_ex_data(context, store_index()));
  if (SSL_SESSION* session = store ? store->take(peer) : nullptr) {
    SSL_set_session(ssl.get(), session);
    SSL_SESSION_free(session);
  }
  if (const int done = SSL_connect(ssl.get()); done != 1) {
    const int error = errno;
    // The socket is blocking: a read or write the socket I/O object marked
    // for retry is one that ran into the socket's time-out.
    const int kind = SSL_get_error(ssl.get(), done);
    const bool timed_out = kind == SSL_ERROR_SYSCALL || kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE;
    if (timed_out && platform::sock_timed_out(error))
      after_failure(conn->sock, error);  // stalled, or past the deadline
    else
      note_handshake_failure(ssl.get(), peer);
    return -1;
  }
  report_established(ssl.get());
  conn->tls_connection = ssl.release();
  return 1;
}

// The whole of KT_connect_tls after its arguments are checked.
int connect_tls(const zul_char16* host, int32_t port, KT_conn* conn, const KT_tls_options* options) {
  const KT_tls_options none{};
  const KT_tls_options& o = options != nullptr ? *options : none;
  ContextOptions wanted;
  if (o.ca_file != nullptr) wanted.ca_file = o.ca_file;
  if (o.ca_dir != nullptr) wanted.ca_dir = o.ca_dir;
  if (o.cert_file != nullptr) wanted.cert_file = o.cert_file;
  if (o.key_file != nullptr) wanted.key_file = o.key_file;
  wanted.verify = (o.flags & KT_TLS_INSECURE) == 0;
  // The credentials are checked before anything goes on the network.
  ContextPtr context(contexts().get(wanted));
  if (context == nullptr) return -1;
  const int use_proxy = (o.flags & KT_TLS_NO_PROXY) ? 0 : 1;
  if (KT_connect_with_limits(host, port, conn, use_proxy, o.limits) != 1) return -1;
  // The tunnel and the handshake keep to the connection's deadline too.
  if (!before_transfer(conn->sock)) {
    KT_close(conn);
    return -1;
  }
  const std::string name = platform::to_utf8(platform::u16(conn->host));
  const bool tunnel = conn->road == ZUL_ROAD_PROXY || conn->road == ZUL_ROAD_DISCOVERED;
  const bool check_name = (o.flags & (KT_TLS_INSECURE | KT_TLS_NO_HOSTNAME_CHECK)) == 0;
  if ((tunnel && !open_tunnel(conn, authority(name, conn->port))) ||
      handshake(conn, context.get(), name, conn->port, check_name) != 1) {
    KT_close(conn);
    return -1;
  }
  conn->tls_context = context.release();
  return 1;
}

}  // namespace
}  // namespace zul::transport

extern "C" ZUL_API int ZUL_CALL KT_connect_tls(const zul_char16* host, int32_t port, KT_conn* conn,
                                               const KT_tls_options* options) {
  using namespace zul;
  if (conn == nullptr) return -1;
  transport::make_empty(conn);
  if (host == nullptr) return -1;
  return boundary::guarded_with([&] { return transport::connect_tls(host, port, conn, options); },
                                [conn](boundary::Thrown) {
                                  KT_close(conn);
                                  return -1;
                                });
}
