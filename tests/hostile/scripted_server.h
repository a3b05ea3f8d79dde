// A hostile server on loopback: it accepts one client and plays a script of
// steps at it (send, trickle, pause, read, close or reset), so that each
// misbehaviour of a real server can be staged byte for byte.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace zul::test {

using Bytes = std::vector<uint8_t>;

struct Step {
  enum class Kind { read_request, read_some, send, trickle, pause, close_now, reset, shut_write };
  Kind kind;
  Bytes bytes;       // send, trickle
  int ms = 0;        // pause: its length; trickle: the gap between bytes
  size_t count = 0;  // read_some: how many request bytes to read
};
using Script = std::vector<Step>;

// Reads the request: the head up to its blank line and Content-Length bytes.
Step read_request();
// Reads N bytes of the request, and no more for now.
Step read_some(size_t n);
Step send(Bytes bytes);
// One byte per send, GAP_MS apart.
Step trickle(Bytes bytes, int gap_ms);
Step pause(int ms);
// close(): a FIN, or a reset when request bytes are still unread.
Step close_now();
// An abortive close (SO_LINGER 0): the client sees a connection reset.
Step reset();
// Ends the server's direction (FIN) and reads on.
Step shut_write();

class ScriptedServer {
 public:
  // RCVBUF > 0 shrinks the receive buffer of the accepted connection, for a
  // server that reads slowly.
  explicit ScriptedServer(Script script, int rcvbuf = 0);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  uint16_t port() const { return listener_.port; }
  // Waits until the script has been played and the connection is gone.
  void join();
  // Whether read_request got a whole request, and what it got.
  bool got_request() const { return got_request_; }
  const std::string& request_head() const { return head_; }
  size_t request_body_size() const { return body_size_; }

 private:
  void play();

  Listener listener_;
  Script script_;
  int rcvbuf_;
  bool got_request_ = false;
  std::string head_;
  size_t body_size_ = 0;
  std::thread thread_;
};

}  // namespace zul::test
