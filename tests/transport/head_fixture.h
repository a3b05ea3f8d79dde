// Shared pieces of the HTTP head tests: socket pairs, a private proxy
// configuration, and a writer that can deliver bytes one per send.
#pragma once

#include <zul.h>
#if !defined(_WIN32)
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <string>
#include <thread>

#include "peers.h"
#include "platform/platform.h"
#include "transport/connection.h"

namespace zul::test {

struct SocketPair {
  int a = -1, b = -1;
  SocketPair() {
    int fds[2];
    if (socket_pair(fds)) a = fds[0], b = fds[1];
  }
  ~SocketPair() {
    close_socket(a);
    close_socket(b);
  }
  void close_b() {
    close_socket(b);
    b = -1;
  }
  // Closes B abortively, so that A's next send fails at once even where
  // the pair is a TCP connection (whose first send after a plain close
  // would still be taken).
  void cut_b() {
    set_reset_on_close(b);
    close_b();
  }
};

inline KT_conn plain_conn(int sock, int road = ZUL_ROAD_DIRECT, const std::u16string& host = u"",
                          uint16_t port = 0) {
  KT_conn c;
  zul::transport::make_empty(&c);
  c.sock = sock;
  c.road = road;
  host.copy(zul::platform::u16(c.host), std::min<size_t>(host.size(), 255));
  c.port = port;
  return c;
}

// Writes TEXT to FD, whole or one byte per send call, then closes FD.
inline std::thread write_then_close(int fd, std::string text, bool byte_by_byte) {
  return std::thread([fd, text = std::move(text), byte_by_byte] {
    size_t step = byte_by_byte ? 1 : text.size();
    for (size_t at = 0; at < text.size(); at += step)
      if (send_some(fd, text.data() + at, std::min(step, text.size() - at)) <= 0) break;
    close_socket(fd);
  });
}

// A working directory whose proxy settings come only from its own file.
class ProxyEnvironment {
 public:
  ProxyEnvironment() {
    unset_env("http_proxy");
    unset_env("HTTP_PROXY");
    unset_env("ZUL_PROXY_CONFIG");
    set_env("HOME", dir_.path());
    set_env("XDG_CONFIG_HOME", dir_.path());
    set_env("APPDATA", dir_.path());
  }
  // Writes TEXT as the settings file (owner-only) and points ZUL_PROXY_CONFIG at it.
  void configure(const std::string& text) {
    const std::string path = dir_.path() + "/proxy.conf";
    write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
    make_owner_only(path);
    set_env("ZUL_PROXY_CONFIG", path);
  }
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

}  // namespace zul::test
