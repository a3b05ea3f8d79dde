// The command text: key=value entries joined by '|', closed by CR LF CR LF.
// Nothing is escaped, so both peers depend on these bytes exactly.
#include <zul.h>

#include <cstdlib>
#include <cstring>
#include <limits>

#include "params/param_list.h"

namespace zul::params {

namespace {

constexpr char kTerminator[] = {'\r', '\n', '\r', '\n'};

size_t text_length(const char* text) { return text == nullptr ? 0 : std::strlen(text); }

void copy_text(char*& out, const char* text, size_t n) {
  if (n != 0) std::memcpy(out, text, n);
  out += n;
}

// Where the text ends inside [0, length): its first CR LF (both bytes
// inside) or its first NUL; LENGTH itself when it holds neither.
size_t text_end(const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (text[i] == '\0') return i;
    if (text[i] == '\r' && i + 1 < length && text[i + 1] == '\n') return i;
  }
  return length;
}

char* find_in(char* from, char* end, char wanted) {
  return static_cast<char*>(std::memchr(from, wanted, size_t(end - from)));
}

void note_named_field(ZUL_params& list, const char* key, char* value) {
  if (std::strcmp(key, "Protocol") == 0)
    list.protocol = value;
  else if (std::strcmp(key, "Command") == 0)
    list.command = value;
  else if (std::strcmp(key, "Firmware") == 0)
    list.firmware = value;
  else if (std::strcmp(key, "SerialNumber") == 0)
    list.serial_number = value;
}

}  // namespace

}  // namespace zul::params

using namespace zul;

extern "C" {

ZUL_API int ZUL_combine_params(const ZUL_params* list, char** out_text, int32_t* out_length) {
  if (list == nullptr || out_text == nullptr || out_length == nullptr) return ZUL_E_FAIL;
  *out_text = nullptr;
  *out_length = 0;
  int32_t count = list->count > 0 ? list->count : 0;
  if (count > 0 && (list->keys == nullptr || list->values == nullptr)) return ZUL_E_FAIL;

  // Added up in 64 bits: a list may point at texts whose sum overflows the
  // 32-bit length handed back.
  uint64_t length = sizeof params::kTerminator;
  for (int32_t i = 0; i < count; ++i)
    length += params::text_length(list->keys[i]) + 1 + params::text_length(list->values[i]);
  if (count > 1) length += uint64_t(count - 1);
  if (length > uint64_t(std::numeric_limits<int32_t>::max())) return ZUL_E_FAIL;

  auto text = static_cast<char*>(std::malloc(size_t(length)));
  if (text == nullptr) return ZUL_E_FAIL;
  char* out = text;
  for (int32_t i = 0; i < count; ++i) {
    if (i != 0) *out++ = '|';
    params::copy_text(out, list->keys[i], params::text_length(list->keys[i]));
    *out++ = '=';
    params::copy_text(out, list->values[i], params::text_length(list->values[i]));
  }
  params::copy_text(out, params::kTerminator, sizeof params::kTerminator);

  *out_text = text;
  *out_length = int32_t(length);
  return ZUL_OK;
}

// Cuts TEXT in place without ever touching a byte at or beyond LENGTH.  A
// value is taken only when something inside LENGTH ends it ('|', or the CR
// LF or NUL that ends the text); a last value that runs up to LENGTH cannot
// be terminated in place and is left out, its bytes untouched.
ZUL_API int ZUL_parse_params(ZUL_params* list, char* text, int32_t length) {
  if (list == nullptr || text == nullptr) return ZUL_E_FAIL;
  *list = ZUL_params{};
  if (length <= 0) return ZUL_OK;

  size_t size = size_t(length);
  size_t end_at = params::text_end(text, size);
  bool terminated = end_at < size;
  if (terminated) text[end_at] = '\0';  // the CR of CR LF, or the NUL itself
  char* end = text + end_at;

  char* pos = text;
  while (pos < end) {
    char* equals = params::find_in(pos, end, '=');
    if (equals == nullptr) break;
    char* value = equals + 1;
    char* bar = params::find_in(value, end, '|');
    if (bar == nullptr && !terminated) break;
    if (!params::reserve(*list, int64_t(list->count) + 1)) return ZUL_E_FAIL;
    *equals = '\0';
    params::note_named_field(*list, pos, value);
    params::append(*list, pos, value);
    if (bar == nullptr) break;
    *bar = '\0';
    pos = bar + 1;
  }
  return ZUL_OK;
}

}  // extern "C"
