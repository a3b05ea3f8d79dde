// Failure reasons and log lines: the one way the library tells its caller
// why something failed and what it decided.  Every subsystem may include it.
#ifndef ZUL_REPORT_REPORT_H
#define ZUL_REPORT_REPORT_H

#include <cstdarg>
#include <cstddef>

#include <zul.h>

namespace zul::report {

// Records CODE (a ZUL_E_* value) and the formatted short text as the
// calling thread's last failure reason; a null or empty FMT takes
// ZUL_strerror(CODE).  The reason is also logged at ZUL_LOG_DEBUG.  Callers
// keep their specified results; this only explains them.  Never pass a
// password, a pass phrase or the bytes of a configuration line.
void fail(int code, const char* fmt, ...) noexcept __attribute__((format(printf, 2, 3)));

// Records TEXT (what could not be written) as the reason of a failed
// write whose errno was ERROR: ZUL_E_DISK_FULL, with the cause added, when
// the file found no room (no space left, the disk quota used up, or the
// file larger than the process or the file system allows a file to be);
// ZUL_E_FAIL otherwise.
void fail_write(int error, const char* text) noexcept;

// The calling thread's last reason code (0 when none).
int last_code() noexcept;

// Forgets the calling thread's last reason.
void clear() noexcept;

// Writes one formatted line through the log handler when LEVEL is enabled.
// The text goes as formatted: fixed messages carry their own line ends.
void log(int level, const char* fmt, ...) noexcept __attribute__((format(printf, 2, 3)));
void vlog(int level, const char* fmt, std::va_list args) noexcept;

// True when a line of LEVEL would be passed on; lets callers skip costly
// formatting of debug lines.
bool enabled(int level) noexcept;

}  // namespace zul::report

#endif
