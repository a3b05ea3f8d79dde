// The protocol versions and suites that every TLS context of the library
// admits, server and client side alike, so that the two never drift apart.
#pragma once

#include <openssl/ssl.h>

namespace zul::transport {

// TLS 1.2: only suites with an ephemeral key exchange (forward secrecy) and
// an AEAD cipher.
inline constexpr char kTls12Suites[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";
// TLS 1.3 suites are all of that kind; named so that a system-wide
// configuration cannot widen them.
inline constexpr char kTls13Suites[] =
    "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256";

// TLS 1.2 at least; OpenSSL offers and prefers the highest version, 1.3.
// True when CONTEXT took the whole policy.
inline bool apply_tls_policy(SSL_CTX* context) {
  return SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1 &&
         SSL_CTX_set_cipher_list(context, kTls12Suites) == 1 &&
         SSL_CTX_set_ciphersuites(context, kTls13Suites) == 1;
}

}  // namespace zul::transport
