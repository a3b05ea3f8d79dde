/*
 * Keeps one server context behind a mutex: start() hands it to each handshake, while reload()
 * builds the replacement outside the lock and holds it only to swap the pointer. load() does the
 * file work for the constructor and for reload().
 */
#include "tls_front.h"

#include <zul.h>

#include <string>

#include "common.h"

namespace zul::service {

std::string last_library_reason() {
  char text[512] = {};
  const int code = ZUL_last_error(text, sizeof text);
  if (code == 0) return "unknown reason";
  return text[0] != '\0' ? text : ZUL_strerror(code);
}

// current_ is declared after the paths, so load() finds all three set.
TlsCredentials::TlsCredentials(std::string cert, std::string key, std::string ca)
    : cert_(std::move(cert)), key_(std::move(key)), ca_(std::move(ca)), current_(load()) {}

TlsCredentials::~TlsCredentials() { KT_server_context_free(current_); }

ssl_ctx_st* TlsCredentials::load() const {
  const std::u16string cert = tool::to_utf16(cert_), key = tool::to_utf16(key_), ca = tool::to_utf16(ca_);
  ssl_ctx_st* context = nullptr;
  // Otherwise an older failure on this thread could be given as the reason.
  ZUL_clear_last_error();
  if (KT_server_context_new(cert.c_str(), key.c_str(), ca.c_str(), nullptr, &context) != 0)
    throw CredentialError(last_library_reason());
  return context;
}

TlsCredentials::Reload TlsCredentials::reload() {
  ssl_ctx_st* fresh = nullptr;
  try {
    fresh = load();
  } catch (const CredentialError& e) {
    return {false, std::string("TLS credentials not reloaded, the running ones stay: ") + e.what()};
  }
  // Only this thread replaces the context, so it may be read unlocked here.
  ZUL_clear_last_error();
  // Done before the swap, so no handshake runs on the fresh context while its tickets are
  // unsettled.
  const int kept = KT_server_context_keep_tickets(fresh, current_);
  ssl_ctx_st* old = nullptr;
  {
    std::lock_guard lock(mutex_);
    old = current_;
    current_ = fresh;
  }
  // Connections made with the old context hold references of their own.
  KT_server_context_free(old);
  if (kept == 1) return {true, "TLS credentials reloaded; sessions resume across the reload"};
  if (kept == 0)
    return {true, "TLS credentials reloaded; the key or the CA certificates changed, so earlier sessions do "
                  "not resume"};
  return {true, "TLS credentials reloaded; earlier sessions do not resume: " + last_library_reason()};
}

int TlsCredentials::start(int socket, KT_conn& conn) {
  // Held across the call, so reload() cannot free the context before the connection has its own
  // reference.
  std::lock_guard lock(mutex_);
  return KT_accept_start(current_, socket, &conn);
}

}  // namespace zul::service
