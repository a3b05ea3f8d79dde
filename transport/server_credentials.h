// The server's credential files and the OpenSSL callbacks around them,
// shared by KT_accept and the server context that is loaded once.
#pragma once

#include <string>

struct x509_store_ctx_st;

namespace zul::transport {

// The credential file NAME: the working directory, then "/data/etc/",
// then the program's directory (not checked: a missing file fails to load).
std::string credential_path(const char* name);

// Pass-phrase callback.  USER is the phrase (a NUL-terminated text), or
// nullptr to read ZUL_SERVER_KEY_PASSPHRASE at the moment of the call, so
// that the library never keeps a copy; unset means the empty phrase.  At
// most SIZE - 1 bytes arrive, always terminated.
int passphrase_callback(char* buffer, int size, int rwflag, void* user);

// A client certificate passes exactly when OpenSSL's own chain check
// against the CA certificates passes.
int verify_callback(int preverify_ok, x509_store_ctx_st* store);

// Writes the calling thread's pending TLS errors to standard error, each
// text as OpenSSL gives it, and empties the queue.
void dump_tls_errors();

}  // namespace zul::transport
