/*
 * Builds option records whose paths point into strings kept until the process ends, so tests can
 * copy and change a record freely, and copies the last failure's text out of the library.
 */
#include "tls_client_fixture.h"

#include <memory>
#include <vector>

namespace zul::test {
namespace {

// Paths that outlive the options records pointing at them.
const std::string& material(const char* name) {
  // Separate allocations: growth moves the pointers, never the strings, so c_str() results stay
  // valid.
  static std::vector<std::unique_ptr<std::string>> kept;
  kept.push_back(std::make_unique<std::string>(tls_material().path(name)));
  return *kept.back();
}

}  // namespace

KT_tls_options trusting_ca(uint32_t flags) {
  KT_tls_options o{};
  o.ca_file = material("ca.crt").c_str();
  o.flags = flags;
  return o;
}

KT_tls_options with_client_certificate(const char* key) {
  KT_tls_options o = trusting_ca();
  o.cert_file = material("client.crt").c_str();
  o.key_file = material(key).c_str();
  return o;
}

std::string last_error_text() {
  char text[256] = {};
  ZUL_last_error(text, sizeof text);
  return text;
}

}  // namespace zul::test
