// The server TLS context that is made once from the credential files and
// shared by every accept.  Every check happens here, at creation, so that
// a service learns of a bad key or pass phrase before it takes a client.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <zul.h>

#include "boundary/c_boundary.h"
#include "platform/platform.h"
#include "report/report.h"
#include "transport/server_credentials.h"
#include "transport/tls_failure.h"
#include "transport/tls_policy.h"
#include "util/wipe.h"

namespace zul::transport {
namespace {

// Client certificates are checked against the CA file on resumption too;
// OpenSSL refuses to resume a verified session without a context id.
constexpr unsigned char kSessionIdContext[] = "zul server";

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// Why creation failed; the text names the file and never holds its bytes.
struct Refusal {
  std::string text;
};

std::string path_of(const zul_char16* name, const char* fallback) {
  return name != nullptr ? platform::to_utf8(platform::u16(name)) : credential_path(fallback);
}

void require_file(const std::string& path, const char* role) {
  if (!platform::exists_utf8(path.c_str())) throw Refusal{path + ": " + role + ": no such file"};
}

// Whether the PEM text of a key file says it is enciphered.  Only the
// markers are looked for; nothing of the file is kept or reported.
bool key_file_is_enciphered(const std::string& path) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_file(path.c_str(), "rb"));
  if (!bio) return false;
  char line[256];
  for (int i = 0; i < 10000 && BIO_gets(bio.get(), line, sizeof line) > 0; ++i)
    if (std::strstr(line, "ENCRYPTED") != nullptr) return true;
  return false;
}

void load_key(SSL_CTX* context, const std::string& path, const char* passphrase) {
  require_file(path, "private key");
  std::unique_ptr<BIO, BioFree> bio(BIO_new_file(path.c_str(), "rb"));
  if (!bio) throw Refusal{path + ": private key: cannot be read"};
  // The phrase goes to OpenSSL through the callback's user data only.
  std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PrivateKey(
      bio.get(), nullptr, passphrase_callback, const_cast<char*>(passphrase)));
  if (!key) {
    ERR_clear_error();
    if (!key_file_is_enciphered(path)) throw Refusal{path + ": not a PEM private key"};
    const char* phrase = passphrase ? passphrase : platform::env("ZUL_SERVER_KEY_PASSPHRASE");
    if (phrase == nullptr || *phrase == '\0')
      throw Refusal{path + ": the key is enciphered and no pass phrase was given"};
    throw Refusal{path + ": the pass phrase does not decipher the key"};
  }
  X509* certificate = SSL_CTX_get0_certificate(context);
  if (certificate == nullptr || X509_check_private_key(certificate, key.get()) != 1) {
    ERR_clear_error();
    throw Refusal{path + ": the key does not belong to the certificate"};
  }
  if (SSL_CTX_use_PrivateKey(context, key.get()) != 1)
    throw Refusal{path + ": " + take_tls_error_text("the key cannot be used")};
}

void load_authorities(SSL_CTX* context, const std::string& path) {
  require_file(path, "CA certificates");
  if (SSL_CTX_load_verify_locations(context, path.c_str(), nullptr) != 1) {
    ERR_clear_error();
    throw Refusal{path + ": not a PEM file of CA certificates"};
  }
  // The names go to clients in the certificate request, as a hint of
  // which certificate to present.
  STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(path.c_str());
  if (names == nullptr) {
    ERR_clear_error();
    throw Refusal{path + ": holds no CA certificate"};
  }
  SSL_CTX_set_client_CA_list(context, names);
}

std::unique_ptr<SSL_CTX, CtxFree> make_context(const std::string& certificate, const std::string& key,
                                              const std::string& authorities, const char* passphrase) {
  std::unique_ptr<SSL_CTX, CtxFree> context(SSL_CTX_new(TLS_server_method()));
  if (!context || !apply_tls_policy(context.get()))
    throw Refusal{take_tls_error_text("no TLS context could be made")};

  require_file(certificate, "certificate");
  if (SSL_CTX_use_certificate_chain_file(context.get(), certificate.c_str()) != 1) {
    ERR_clear_error();
    throw Refusal{certificate + ": not a PEM certificate"};
  }
  load_key(context.get(), key, passphrase);
  load_authorities(context.get(), authorities);

  SSL_CTX_set_verify(context.get(),
                     SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE,
                     verify_callback);
  SSL_CTX_set_session_id_context(context.get(), kSessionIdContext, sizeof kSessionIdContext - 1);
  // Sessions resume from tickets, which carry their own state, so no
  // server-side cache (and no lock around one) is needed.
  SSL_CTX_clear_options(context.get(), SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(context.get(), 1);
  // An idle connection gives its buffers back; many may wait at once.
  SSL_CTX_set_mode(context.get(), SSL_MODE_RELEASE_BUFFERS);
  return context;
}

}  // namespace
}  // namespace zul::transport

using namespace zul::transport;

extern "C" ZUL_API int ZUL_CALL KT_server_context_new(const zul_char16* cert_file, const zul_char16* key_file,
                                             const zul_char16* ca_file, const char* passphrase,
                                             SSL_CTX** out_context) {
  if (out_context == nullptr) return ZUL_E_FAIL;
  *out_context = nullptr;
  return zul::boundary::guarded_with(
      [&] {
        try {
          const std::string certificate = path_of(cert_file, "server.crt");
          const std::string key = path_of(key_file, "server.key");
          const std::string authorities = path_of(ca_file, "cacert.pem");
          *out_context = make_context(certificate, key, authorities, passphrase).release();
          return ZUL_OK;
        } catch (const Refusal& refusal) {
          ERR_clear_error();
          note_tls_failure(ZUL_E_TLS_CREDENTIALS, refusal.text);
          return ZUL_E_FAIL;
        }
      },
      [](zul::boundary::Thrown why) {
        // Straight to the reason, which allocates nothing.
        ERR_clear_error();
        if (why == zul::boundary::Thrown::out_of_memory)
          zul::report::fail(ZUL_E_NO_MEMORY, "out of memory");
        else
          zul::report::fail(ZUL_E_TLS_CREDENTIALS, "the credentials could not be loaded");
        return ZUL_E_FAIL;
      });
}

namespace zul::transport {
namespace {

// The certificates that client certificates are checked against.
bool same_authorities(SSL_CTX* a, SSL_CTX* b) {
  STACK_OF(X509_OBJECT)* in_a = X509_STORE_get0_objects(SSL_CTX_get_cert_store(a));
  STACK_OF(X509_OBJECT)* in_b = X509_STORE_get0_objects(SSL_CTX_get_cert_store(b));
  const int n = sk_X509_OBJECT_num(in_a);
  if (n != sk_X509_OBJECT_num(in_b)) return false;
  for (int i = 0; i < n; ++i) {
    X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(in_a, i));
    if (certificate == nullptr) continue;  // revocation lists are not compared
    bool found = false;
    for (int j = 0; j < n && !found; ++j) {
      X509* other = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(in_b, j));
      found = other != nullptr && X509_cmp(certificate, other) == 0;
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace

// Body of KT_server_context_keep_tickets.
int keep_tickets(SSL_CTX* fresh, SSL_CTX* running);

}  // namespace zul::transport

extern "C" ZUL_API int ZUL_CALL KT_server_context_keep_tickets(SSL_CTX* fresh, SSL_CTX* running) {
  return zul::boundary::guarded(int(ZUL_E_FAIL), [&] { return keep_tickets(fresh, running); });
}

namespace zul::transport {

int keep_tickets(SSL_CTX* fresh, SSL_CTX* running) {
  if (fresh == nullptr || running == nullptr) return ZUL_E_FAIL;
  EVP_PKEY* key = SSL_CTX_get0_privatekey(fresh);
  EVP_PKEY* old_key = SSL_CTX_get0_privatekey(running);
  const bool same = key != nullptr && old_key != nullptr && EVP_PKEY_eq(key, old_key) == 1 &&
                    same_authorities(fresh, running);
  ERR_clear_error();
  if (!same) return 0;
  // Key name, HMAC secret and AES key of the tickets.
  unsigned char keys[80];
  util::WipeOnExit wipe_keys(keys);
  const bool copied = SSL_CTX_get_tlsext_ticket_keys(running, keys, sizeof keys) == 1 &&
                      SSL_CTX_set_tlsext_ticket_keys(fresh, keys, sizeof keys) == 1;
  ERR_clear_error();
  if (!copied) {
    note_tls_failure(ZUL_E_TLS_CREDENTIALS, "the session ticket keys could not be carried over");
    return ZUL_E_FAIL;
  }
  return 1;
}

}  // namespace zul::transport

extern "C" ZUL_API void ZUL_CALL KT_server_context_free(SSL_CTX* context) {
  if (context != nullptr) SSL_CTX_free(context);
}
