// The service's TLS side: the server context made once from the
// credential files, replaced on request (SIGHUP) while connections made
// with the old one go on, and the handshake that an event loop drives.
#pragma once

#include <zul.h>

#include <mutex>
#include <stdexcept>
#include <string>

namespace zul::service {

// The credentials could not be loaded; the text says which file and why.
struct CredentialError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class TlsCredentials {
 public:
  // Loads and checks the three files (key against certificate, pass phrase
  // from ZUL_SERVER_KEY_PASSPHRASE, CA file).  Throws CredentialError.
  TlsCredentials(std::string cert, std::string key, std::string ca);
  ~TlsCredentials();
  TlsCredentials(const TlsCredentials&) = delete;
  TlsCredentials& operator=(const TlsCredentials&) = delete;

  // Loads the files again.  On success the new context serves every later
  // handshake; it keeps the running context's session ticket keys unless
  // the key or the CA certificates changed, so that clients resume across
  // a reload.  On failure the running context stays.  The text says which.
  struct Reload {
    bool ok = false;
    std::string text;
  };
  Reload reload();

  // Starts the server end of a TLS connection on SOCKET (taken over) with
  // the context in force; as KT_accept_start.
  int start(int socket, KT_conn& conn);

 private:
  ssl_ctx_st* load() const;  // throws CredentialError
  std::string cert_, key_, ca_;
  std::mutex mutex_;
  ssl_ctx_st* current_ = nullptr;
};

// The last failure reason recorded for this thread by the library.
std::string last_library_reason();

}  // namespace zul::service
