/*
 * Runs a send function on one end of a local socket pair while a thread gathers what arrives at
 * the other, and finds where an HTTP head in such bytes ends. The reader stops only when its
 * receive gives 0 or an error, so the writing end must be shut down before the join, and both ends
 * closed after it.
 */
#include "capture.h"

#include <cerrno>
#include <cstring>
#include <thread>

#include "common.h"

namespace zul::tool {

KT_conn plain_connection(int sock) {
  KT_conn conn;
  std::memset(&conn, 0, sizeof conn);
  conn.tls_context = nullptr;
  conn.tls_connection = nullptr;
  conn.sock = sock;
  conn.road = ZUL_ROAD_NONE;
  return conn;
}

Captured capture_send(const std::function<int(KT_conn*)>& send, const std::string& host) {
  int pair[2];
  if (!platform::sock_pair(pair)) throw Failure("socket pair: " + errno_text(errno));
  Captured captured;
  // The reader drains the other end while the send runs, so a package
  // larger than the socket buffers cannot stall the writer.
  std::thread reader([&captured, fd = pair[1]] {
    uint8_t buf[65536];
    for (;;) {
      ssize_t n = platform::sock_recv(fd, buf, sizeof buf);
      if (n <= 0) break;
      captured.bytes.insert(captured.bytes.end(), buf, buf + n);
    }
  });
  KT_conn conn = plain_connection(pair[0]);
  std::u16string h = to_utf16(host);
  // At most 255 units are copied into the zeroed record, so a longer host is cut.
  std::memcpy(conn.host, h.data(), std::min<size_t>(h.size(), 255) * sizeof(char16_t));
  int result = -1;
  try {
    result = send(&conn);
  } catch (...) {
    // The thread must be joined before the exception leaves, since destroying a joinable
    // std::thread ends the program.
    platform::sock_shutdown(pair[0], true);
    reader.join();
    platform::sock_close(pair[0]);
    platform::sock_close(pair[1]);
    throw;
  }
  platform::sock_shutdown(pair[0], false);
  reader.join();
  platform::sock_close(pair[0]);
  platform::sock_close(pair[1]);
  captured.result = result;
  return captured;
}

size_t http_head_length(std::span<const uint8_t> bytes) {
  auto starts = [&](const char* text) {
    size_t n = std::strlen(text);
    return bytes.size() >= n && std::memcmp(bytes.data(), text, n) == 0;
  };
  if (!starts("HTTP/") && !starts("POST ")) return 0;
  for (size_t i = 0; i + 4 <= bytes.size(); ++i)
    if (std::memcmp(bytes.data() + i, "\r\n\r\n", 4) == 0) return i + 4;
  return SIZE_MAX;
}

}  // namespace zul::tool
