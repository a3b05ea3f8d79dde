/*
 * Turns OpenSSL's queued errors into text and passes failures to the report module.
 */
#include "transport/tls_failure.h"

#include <openssl/err.h>

#include "report/report.h"

namespace zul::transport {

// The fixed format keeps a percent sign in TEXT literal.
void note_tls_failure(int code, const std::string& text) { report::fail(code, "%s", text.c_str()); }

std::string take_tls_error_text(const char* fallback) {
  unsigned long code = ERR_get_error();
  std::string text = fallback;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr) text = reason;
  }
  // Later entries left queued could mislead the thread's next SSL_get_error.
  ERR_clear_error();
  return text;
}

}  // namespace zul::transport
