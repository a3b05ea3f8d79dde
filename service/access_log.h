// One line per request on standard error (text or JSON), and the
// service's other events (TLS refusals, dropped files) in the same stream.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "options.h"

namespace zul::service {

struct AccessRecord {
  std::string peer;     // the client, as PROXY told it when it did
  std::string command;  // Command="..." as sent, or empty when unread
  int objects = -1;     // objects answered with, or -1
  int status = 0;       // HTTP status sent, or 0 when none was
  std::string outcome;  // "200 OK", "413 Payload Too Large", "sending failed"
  std::string reason;   // why, when it was not a plain success
  uint64_t request_bytes = 0;
  uint64_t response_bytes = 0;
  double duration_ms = 0;
};

class AccessLog {
 public:
  AccessLog(bool enabled, LogFormat format) : enabled_(enabled), format_(format) {}
  void request(const AccessRecord& r);
  // A line about PEER that is not a request (for example a refused
  // handshake); PEER may be empty.
  void event(const std::string& peer, const std::string& text);

 private:
  void write_line(const std::string& line);
  bool enabled_;
  LogFormat format_;
  std::mutex mutex_;
};

}  // namespace zul::service
