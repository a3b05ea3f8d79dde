#include "capture.h"

#include <sys/socket.h>
#include <unistd.h>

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
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    throw Failure("socket pair: " + errno_text(errno));
  Captured captured;
  // The reader drains the other end while the send runs, so a package
  // larger than the socket buffers cannot stall the writer.
  std::thread reader([&captured, fd = pair[1]] {
    uint8_t buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      captured.bytes.insert(captured.bytes.end(), buf, buf + n);
    }
  });
  KT_conn conn = plain_connection(pair[0]);
  std::u16string h = to_utf16(host);
  std::memcpy(conn.host, h.data(), std::min<size_t>(h.size(), 255) * sizeof(char16_t));
  int result = -1;
  try {
    result = send(&conn);
  } catch (...) {
    ::shutdown(pair[0], SHUT_RDWR);
    reader.join();
    ::close(pair[0]);
    ::close(pair[1]);
    throw;
  }
  ::shutdown(pair[0], SHUT_WR);
  reader.join();
  ::close(pair[0]);
  ::close(pair[1]);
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
