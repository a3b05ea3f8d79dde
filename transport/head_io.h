// Reading and writing HTTP heads a byte at a time over any receive
// function, so that the socket and the KT_conn forms share one reader.
#pragma once

#include <zul.h>

#include <climits>
#include <cstddef>
#include <cstring>

namespace zul::transport {

// Room for a head: at most kHeadLimit bytes are read, plus the terminator.
inline constexpr size_t kHeadLimit = 2047;

struct HeadRead {
  size_t length = 0;   // bytes read into the buffer (zero-terminated after them)
  bool ended = false;  // the blank line (CR LF CR LF or LF LF) was read
};

// Reads a head one byte per READ_ONE call (which gives the count it
// received: 1, or 0 / negative when nothing came) into HEAD, whose size is
// kHeadLimit + 1.  Stops after the blank line, after kHeadLimit bytes, or
// at the first call that does not give exactly one byte; nothing after the
// blank line is consumed.
template <class ReadOne>
HeadRead read_head(ReadOne&& read_one, char (&head)[kHeadLimit + 1]) {
  HeadRead r;
  std::memset(head, 0, sizeof head);
  while (r.length < kHeadLimit) {
    if (read_one(&head[r.length]) != 1) break;
    ++r.length;
    const size_t n = r.length;
    if ((n >= 2 && head[n - 1] == '\n' && head[n - 2] == '\n') ||
        (n >= 4 && std::memcmp(head + n - 4, "\r\n\r\n", 4) == 0)) {
      r.ended = true;
      break;
    }
  }
  head[r.length] = '\0';
  return r;
}

// Where the status of a response head held in a zero-terminated buffer
// begins: after the protocol token (bytes 0x21..0x7F) and one separator
// byte, and a second one when that is a space.  nullptr when the head ends
// before.
inline const unsigned char* status_start(const char* head) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(head);
  while (*p >= 0x21 && *p <= 0x7F) ++p;
  if (*p == 0) return nullptr;
  ++p;
  return *p == ' ' ? p + 1 : p;
}

// The verdict on a response head: the status must begin with '2'.  1 or -1.
inline int response_verdict(const char* head) {
  const unsigned char* status = status_start(head);
  return status != nullptr && *status == '2' ? 1 : -1;
}

// The three-digit status code of a response head (100..999), or -1.
inline int status_code(const char* head) {
  const unsigned char* p = status_start(head);
  if (p == nullptr) return -1;
  int code = 0;
  for (int digits = 0; digits < 3; ++digits, ++p) {
    if (*p < '0' || *p > '9') return -1;
    code = code * 10 + (*p - '0');
  }
  return code >= 100 ? code : -1;
}

// Writes all LENGTH bytes of a head through KT_write, however many calls
// that takes.  LENGTH, or -1 when a write fails or takes nothing.
inline int write_head(KT_conn* conn, const char* head, size_t length) {
  if (length > size_t(INT_MAX)) return -1;
  size_t done = 0;
  while (done < length) {
    int n = KT_write(conn, head + done, int32_t(length - done));
    if (n <= 0) return -1;
    done += size_t(n);
  }
  return int(length);
}

}  // namespace zul::transport
