/*
 * Finds the server's credential files and supplies what OpenSSL calls back for while KT_accept
 * loads them and checks the client: the key's pass phrase and the verdict on the certificate
 * chain.
 */
#include "transport/server_credentials.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "report/report.h"

namespace zul::transport {

std::string credential_path(const char* name) {
  if (platform::exists_utf8(name)) return name;
  // /data/etc on the current drive, in the system's own separators.
  const std::string root(1, platform::kPathSeparator);
  const std::string in_etc = platform::join_path(platform::join_path(root + "data", "etc"), name);
  if (platform::exists_utf8(in_etc.c_str())) return in_etc;
  const std::string dir = platform::program_directory();
  if (dir.empty()) return name;
  return platform::join_path(dir, name);
}

int passphrase_callback(char* buffer, int size, int /*rwflag*/, void* user) {
  if (buffer == nullptr || size <= 0) return 0;
  const char* phrase = user != nullptr ? static_cast<const char*>(user)
                                       : platform::env("ZUL_SERVER_KEY_PASSPHRASE");
  // One byte is kept for the terminator: with SIZE 8 and a ten-byte phrase, 7 bytes are copied and
  // 7 is returned.
  size_t length = phrase ? strnlen(phrase, size_t(size) - 1) : 0;
  if (length > 0) std::memcpy(buffer, phrase, length);
  buffer[length] = '\0';
  buffer[size - 1] = '\0';
  return int(length);
}

int verify_callback(int preverify_ok, X509_STORE_CTX* /*store*/) { return preverify_ok; }

void dump_tls_errors() {
  unsigned long code;
  // ERR_get_error removes the entry it returns, so the loop ends with an empty queue and no old
  // error is blamed on a later call.
  while ((code = ERR_get_error()) != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    report::log(ZUL_LOG_ERROR, "%s", text);
  }
}

}  // namespace zul::transport
