// The pieces that the TLS server tests share: the reason of the last
// failure, contexts made from the test's material, reads of four bytes,
// and a fixture with the material made and a working directory of its own.
#pragma once

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <zul.h>

#include <string>

#include "peers.h"

namespace zul::test {

// The reason that the last failed call recorded for this thread: its code
// and its text.
inline std::string last_reason() {
  char text[512] = {};
  const int code = ZUL_last_error(text, sizeof text);
  return std::to_string(code) + " " + text;
}

inline SSL_CTX* make_context(const std::string& cert = "server.crt",
                             const std::string& key = "server.key", const char* phrase = nullptr) {
  SSL_CTX* context = nullptr;
  std::u16string c = u16(tls_material().path(cert)), k = u16(tls_material().path(key)),
                 a = u16(tls_material().path("ca.crt"));
  EXPECT_EQ(0, KT_server_context_new(c.c_str(), k.c_str(), a.c_str(), phrase, &context));
  return context;
}

// Four bytes from CONN, or what came before it closed or failed.
inline std::string read_four(KT_conn& conn) {
  char buf[4] = {};
  int got = 0;
  while (got < 4) {
    int n = KT_read(&conn, buf + got, 4 - got);
    if (n <= 0) break;
    got += n;
  }
  return std::string(buf, size_t(got));
}

class TlsServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tls_material(); }
  void SetUp() override {
    unset_env("ZUL_SERVER_KEY_PASSPHRASE");
    KT_initialize();
  }
  TempDir dir_;
};

class TlsServerContext : public TlsServerTest {};

}  // namespace zul::test
