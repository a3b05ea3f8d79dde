/*
 * Client end of a loopback connection, with blocking reads that are bounded in time. read_message
 * and closed_within turn their timeout into one absolute deadline, and read_some gives each read
 * only what is left of it. A non-null ssl_ means the handshake succeeded and selects the TLS
 * calls; otherwise bytes go straight through the socket. The OpenSSL error queue is emptied after
 * failures, since it belongs to the thread and old entries would mislead SSL_get_error on another
 * connection.
 */
#include "serve_stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "peers.h"
#include "support/test_support.h"

namespace zul::test {
namespace {

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void set_receive_timeout(int fd, int64_t ms) {
  // A zero timeval would mean no timeout at all, hence at least 1 ms; 1500 ms becomes 1 s and
  // 500000 us.
  ms = std::max<int64_t>(ms, 1);
  timeval tv{time_t(ms / 1000), suseconds_t(ms % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace

void TlsContextFree::operator()(SSL_CTX* c) const { SSL_CTX_free(c); }

TlsContext tls_client_context() {
  const TlsMaterial& m = tls_material();
  TlsContext ctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_use_certificate_file(ctx.get(), m.path("client.crt").c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(ctx.get(), m.path("client.key").c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_load_verify_locations(ctx.get(), m.path("ca.crt").c_str(), nullptr);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

ServeStream::ServeStream(uint16_t port, SSL_CTX* tls, SSL_SESSION* session) : tls_(tls != nullptr) {
  fd_ = connect_loopback(port);
  if (fd_ < 0 || tls == nullptr) return;
  set_receive_timeout(fd_, 20000);
  SSL* ssl = SSL_new(tls);
  SSL_set_fd(ssl, fd_);
  if (session != nullptr) SSL_set_session(ssl, session);
  if (SSL_connect(ssl) == 1) {
    // ssl_ is set only after a completed handshake; on failure tls_ with a null ssl_ makes ok()
    // false, while fd_ stays for the destructor to close.
    ssl_ = ssl;
  } else {
    SSL_free(ssl);
    ERR_clear_error();
  }
}

ServeStream::~ServeStream() {
  if (ssl_ != nullptr) {
    // A clean end keeps the session resumable for the caller.
    SSL_shutdown(ssl_);
    SSL_free(ssl_);
    ERR_clear_error();
  }
  if (fd_ >= 0) ::close(fd_);
}

bool ServeStream::send_all(const Bytes& bytes) {
  size_t done = 0;
  while (ok() && done < bytes.size()) {
    // MSG_NOSIGNAL turns a broken connection into an error on the plain path. SSL_write has no
    // such flag, so a process using TLS has to ignore SIGPIPE.
    const int n = ssl_ != nullptr ? SSL_write(ssl_, bytes.data() + done, int(bytes.size() - done))
                                  : int(::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL));
    if (n <= 0) {
      ERR_clear_error();
      return false;
    }
    done += size_t(n);
  }
  return ok();
}

int ServeStream::read_some(void* buffer, int size, int64_t deadline_ms) {
  const int64_t left = deadline_ms - now_ms();
  if (left <= 0 || !ok()) return -1;
  set_receive_timeout(fd_, left);
  if (ssl_ == nullptr) {
    const ssize_t n = ::recv(fd_, buffer, size_t(size), 0);
    return n < 0 ? -1 : int(n);
  }
  const int n = SSL_read(ssl_, buffer, size);
  if (n > 0) return n;
  // The error must be classified before the queue is cleared.
  const bool clean = SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN;
  ERR_clear_error();
  return clean ? 0 : -1;
}

bool ServeStream::read_message(HttpMessage& message, int timeout_ms) {
  const int64_t deadline = now_ms() + timeout_ms;
  message.head.clear();
  message.body.clear();
  while (message.head.size() < 8192) {
    char c;
    // Reading single bytes keeps the start of the body out of the head.
    if (read_some(&c, 1, deadline) != 1) return false;
    message.head.push_back(c);
    if (message.head.size() >= 4 && message.head.compare(message.head.size() - 4, 4, "\r\n\r\n") == 0) break;
  }
  const size_t at = message.head.find("Content-Length: ");
  if (at == std::string::npos) return false;
  // 16 is the length of "Content-Length: ", so the number starts right there.
  message.body.resize(std::strtoul(message.head.c_str() + at + 16, nullptr, 10));
  for (size_t done = 0; done < message.body.size();) {
    const int n = read_some(message.body.data() + done, int(message.body.size() - done), deadline);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

bool ServeStream::closed_within(int timeout_ms) {
  char byte;
  // A data byte gives 1 and a time-out gives -1, so both count as not closed.
  return read_some(&byte, 1, now_ms() + timeout_ms) == 0;
}

}  // namespace zul::test
