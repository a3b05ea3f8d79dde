// What the suites of KT_connect_tls share: options that trust the test CA
// (with or without the client certificate), the reason text of the last
// failure, and a fixture with a connection record and no proxy settings of
// the machine's.
#pragma once

#include <gtest/gtest.h>
#include <zul.h>

#include <cstdint>
#include <string>

#include "head_fixture.h"
#include "peers.h"

namespace zul::test {

// Trusts ca.crt of the test material; FLAGS as given.
KT_tls_options trusting_ca(uint32_t flags = KT_TLS_NO_PROXY);
// The same, with client.crt and KEY (from the test material) as the
// client's credentials.
KT_tls_options with_client_certificate(const char* key = "client.key");
// The text of the calling thread's last failure.
std::string last_error_text();

class TlsClientFixture : public ::testing::Test {
 protected:
  void SetUp() override { ZUL_clear_last_error(); }
  void TearDown() override { KT_close(&conn_); }
  ProxyEnvironment env_;  // no proxy settings of the machine's
  KT_conn conn_ = plain_conn(-1, ZUL_ROAD_NONE);
};

}  // namespace zul::test
