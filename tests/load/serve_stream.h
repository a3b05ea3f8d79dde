// A client connection to a `zul serve` process, plain or through TLS with
// the test material's client certificate, and what the service tests do
// on it: send, read one HTTP answer, see the service end the connection.
#pragma once

#include <cstdint>
#include <memory>

#include "package_bytes.h"

struct ssl_ctx_st;
struct ssl_st;
struct ssl_session_st;

namespace zul::test {

struct TlsContextFree {
  void operator()(ssl_ctx_st* c) const;
};
using TlsContext = std::unique_ptr<ssl_ctx_st, TlsContextFree>;

// A client context with the trusted client certificate, TLS 1.3 only (its
// sessions come as tickets after the handshake).
TlsContext tls_client_context();

class ServeStream {
 public:
  // Connects to PORT on loopback; with TLS (not null) makes the handshake,
  // offering SESSION when given.  ok() tells whether both worked.
  explicit ServeStream(uint16_t port, ssl_ctx_st* tls = nullptr, ssl_session_st* session = nullptr);
  ~ServeStream();
  ServeStream(const ServeStream&) = delete;
  ServeStream& operator=(const ServeStream&) = delete;

  bool ok() const { return fd_ >= 0 && (!tls_ || ssl_ != nullptr); }
  int fd() const { return fd_; }
  ssl_st* ssl() const { return ssl_; }
  bool send_all(const Bytes& bytes);
  // One answer whose body is as long as its Content-Length, within TIMEOUT_MS.
  bool read_message(HttpMessage& message, int timeout_ms);
  // Whether the service ends the connection within TIMEOUT_MS without
  // sending anything more; through TLS, only a clean end counts (its close
  // notification, not a cut stream).
  bool closed_within(int timeout_ms);

 private:
  // One read within the deadline of READ_MESSAGE: the count, 0 when the
  // stream ended, -1 on failure or time-out.
  int read_some(void* buffer, int size, int64_t deadline_ms);
  int fd_ = -1;
  bool tls_ = false;
  ssl_st* ssl_ = nullptr;
};

}  // namespace zul::test
