/*
 * Answers loopback connections one at a time on a background thread, reading each request up to
 * its blank line and sending the same script whatever was asked.
 */
#include "script_server.h"

namespace zul::test {

ScriptServer::ScriptServer(std::string script) : script_(std::move(script)) {
  thread_ = std::thread([this] {
    for (int served = 0; served < 16 && !stop_;) {
      // The short wait lets the loop see stop_ within about 200 ms, so the destructor's join()
      // does not hang on an idle listener.
      const int fd = listener_.accept_one(200);
      if (fd < 0) continue;
      ++served;
      std::string request;
      char c;
      for (int i = 0; i < 8192 && request.find("\r\n\r\n") == std::string::npos; ++i) {
        if (poll_readable(fd, 5000) != 1 || recv_some(fd, &c, 1) != 1) break;
        request += c;
      }
      const std::string answer = "HTTP/1.0 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
                                 "Content-Length: " + std::to_string(script_.size()) + "\r\n\r\n" + script_;
      send_some(fd, answer.data(), answer.size());
      close_socket(fd);
    }
  });
}

ScriptServer::~ScriptServer() {
  stop_ = true;
  thread_.join();
}

}  // namespace zul::test
