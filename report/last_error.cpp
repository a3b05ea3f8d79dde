// The per-thread failure reason behind ZUL_last_error.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "report/report.h"
#include "util/utf8_cut.h"

namespace zul::report {
namespace {

// Code 0 means that no reason is held. TEXT has room for 255 bytes and the null byte that ends it.
struct Reason {
  int code = 0;
  char text[256] = {};
};

thread_local Reason t_reason;

// Copies TEXT into OUT of SIZE bytes (SIZE > 0), cut before a UTF-8
// continuation byte so that no character is split.
void copy_cut(char* out, size_t size, const char* text) {
  // One byte of SIZE is kept for the ending null. With 256, a two-byte character that starts at
  // offset 254 would not fit whole, so 254 bytes are copied.
  const size_t n = util::utf8_cut(text, size - 1);
  std::memcpy(out, text, n);
  out[n] = 0;
}

}  // namespace

void fail(int code, const char* fmt, ...) noexcept {
  Reason& r = t_reason;
  r.code = code;
  if (fmt == nullptr || *fmt == 0) {
    copy_cut(r.text, sizeof r.text, ZUL_strerror(code));
  } else {
    // Formatted into a longer buffer first: vsnprintf cuts at a byte and could split a character,
    // so copy_cut makes the final cut.
    char line[1024];
    std::va_list args;
    va_start(args, fmt);
    std::vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    copy_cut(r.text, sizeof r.text, line);
  }
  if (enabled(ZUL_LOG_DEBUG)) log(ZUL_LOG_DEBUG, "zul: failed: %s\n", r.text);
}

void fail_write(int error, const char* text) noexcept {
  const char* room = nullptr;
  switch (error) {
    case ENOSPC: room = "no space left"; break;
#ifdef EDQUOT
    case EDQUOT: room = "the disk quota is used up"; break;
#endif
    case EFBIG: room = "larger than a file may be here"; break;
    default: break;
  }
  // TEXT is passed through "%s", so that a percent sign in it is not taken as a format.
  if (room != nullptr)
    fail(ZUL_E_DISK_FULL, "%s: %s", text, room);
  else
    fail(ZUL_E_FAIL, "%s", text);
}

int last_code() noexcept { return t_reason.code; }

void clear() noexcept {
  t_reason.code = 0;
  t_reason.text[0] = 0;
}

}  // namespace zul::report

extern "C" ZUL_API int ZUL_last_error(char* text, size_t size) {
  const zul::report::Reason& r = zul::report::t_reason;
  // A null TEXT or a zero SIZE asks for the code alone. Reading does not clear the reason.
  if (text != nullptr && size > 0) zul::report::copy_cut(text, size, r.code != 0 ? r.text : "");
  return r.code;
}

extern "C" ZUL_API void ZUL_clear_last_error(void) { zul::report::clear(); }
