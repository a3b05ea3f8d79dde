// Base64 (RFC 4648, as HTTP Basic authentication uses it) by OpenSSL's encoder.
#include <openssl/evp.h>

#include <cstdint>

#include "zulutil.h"

extern "C" ZULUTIL_API int Base64Encode(const void* input, int length, char* output) {
  if (output == nullptr) return 0;
  output[0] = 0;
  if (input == nullptr || length < 0) return 0;
  // Four characters for every started group of three bytes, and the end mark.
  const int64_t needed = (int64_t(length) + 2) / 3 * 4 + 1;
  if (needed > ZULUTIL_BASE64_OUTPUT_SIZE) return 0;
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(output), static_cast<const unsigned char*>(input),
                  length);
  return 1;
}
