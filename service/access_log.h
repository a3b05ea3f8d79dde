// One line per request on standard error (text or JSON), and the
// service's other events (TLS refusals, dropped files) in the same stream.
#pragma once

#include <cstdint>
#include <ctime>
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
  // Lines gathered by one thread (an event loop) and written together, so
  // that loops do not meet on the log's lock for every request.  The owner
  // flushes it often (every tick of its loop) and at its end; it flushes
  // itself when it grows past a bound.
  class Batch {
   public:
    explicit Batch(AccessLog& log) : log_(log) {}
    ~Batch() { flush(); }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    void request(const AccessRecord& r);
    void event(const std::string& peer, const std::string& text);
    void flush();

   private:
    friend class AccessLog;
    const std::string& now_text();
    void add(const std::string& line);
    AccessLog& log_;
    std::string lines_;
    std::time_t second_ = -1;  // the time text below is of this second
    std::string second_text_;
  };

  AccessLog(bool enabled, LogFormat format) : enabled_(enabled), format_(format) {}
  // The same lines written at once, for threads without a batch.
  void request(const AccessRecord& r);
  // A line about PEER that is not a request (for example a refused
  // handshake); PEER may be empty.
  void event(const std::string& peer, const std::string& text);

 private:
  std::string request_line(const AccessRecord& r, const std::string& time) const;
  std::string event_line(const std::string& peer, const std::string& text, const std::string& time) const;
  void write_out(const std::string& lines);
  bool enabled_;
  LogFormat format_;
  std::mutex mutex_;
};

}  // namespace zul::service
