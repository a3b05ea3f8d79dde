// Start and stop of the transport.  OpenSSL 3 does its own locking, so the
// only process-wide state is the start-up flag.
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdio>

#include <zul.h>
#include "report/report.h"

#include "platform/platform.h"

namespace {

// Set by KT_initialize, cleared by KT_cleanup.  Atomic so that two threads
// calling KT_initialize at once still print the greeting only once.
std::atomic<bool> transport_started{false};

// The thread's own OpenSSL library context (KT_thread_own_tls_state), its
// default while it lives.  What OpenSSL decodes without a context of its
// own (session tickets, certificates) then takes the locks of this thread
// only: a server whose threads all accept at once otherwise spends much of
// its time contending for the shared context's locks.
thread_local OSSL_LIB_CTX* own_tls_state = nullptr;

}  // namespace

extern "C" {

ZUL_API int KT_initialize(void) {
  bool expected = false;
  if (!transport_started.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
    return 0;
  zul::report::log(ZUL_LOG_INFO, "Initializing...\n");
  // Version 2.2 of the socket library where there is one to start; its
  // result does not matter: later socket calls fail on their own.
  zul::platform::start_sockets();
  // Loads the error texts too; its result does not matter: every later TLS
  // call initialises the library on its own if this failed.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  return 0;
}

ZUL_API void KT_cleanup(void) {
  // The TLS library's tables stay: other threads or a later start may use them.
  transport_started.store(false, std::memory_order_release);
}

ZUL_API void KT_thread_cleanup(void) {
  OPENSSL_thread_stop();
  if (own_tls_state != nullptr) {
    OSSL_LIB_CTX_set0_default(OSSL_LIB_CTX_get0_global_default());
    OPENSSL_thread_stop_ex(own_tls_state);
    OSSL_LIB_CTX_free(own_tls_state);
    own_tls_state = nullptr;
  }
}

ZUL_API int KT_thread_own_tls_state(void) {
  if (own_tls_state != nullptr) return 0;
  OSSL_LIB_CTX* mine = OSSL_LIB_CTX_new();
  if (mine == nullptr) return -1;
  OSSL_LIB_CTX_set0_default(mine);
  own_tls_state = mine;
  return 0;
}

ZUL_API int ZUL_initialize(void) {
  KT_initialize();
  return 0;
}

ZUL_API void ZUL_cleanup(void) { KT_cleanup(); }

}  // extern "C"
