// Real peers for the transport tests: child processes (openssl s_client,
// tinyproxy) with pipes, generated TLS credentials, an in-process TLS
// client, and capture of the standard streams.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "support/test_support.h"

struct ssl_ctx_st;
struct ssl_st;

namespace zul::test {

// A child process in its own process group, with its standard input and
// output on pipes (standard error goes to ERR_PATH, or /dev/null).  The
// destructor kills the group and reaps the child.
// On Windows the program is a Linux one, started outside wine, which gives
// it no pipes: its output goes to a file that read_until reads, its input
// is a FIFO fed from a file that write_input appends to, and arguments and
// ERR_PATH that are Windows paths ("C:\...") are passed in their Unix form.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::string& err_path = "/dev/null");
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  bool write_input(const std::string& text);
  void close_input();
  // Reads standard output until it holds TOKEN, the output ends, or
  // TIMEOUT_MS pass.  Everything read so far.
  std::string read_until(const std::string& token, int timeout_ms = 15000);
  // Waits for the child to end, at most TIMEOUT_MS; its exit status, or -1
  // when it had to be killed.
  int wait_exit(int timeout_ms = 15000);

 private:
  pid_t pid_ = -1;
#if defined(_WIN32)
  std::string files_;  // the Windows stem of the files that stand for pipes
#endif
  int in_ = -1;
  int out_ = -1;
  std::string output_;
};

// Certificates and keys made with the openssl command in a directory that
// lives as long as the test program (made on first use; a program started
// with ZUL_TEST_MATERIAL_DIR uses that directory instead):
//   ca.crt                        the trusted CA
//   server.crt, server.key        signed by it (key unencrypted)
//   server_protected.key          the same key enciphered with kPassphrase
//   client.crt, client.key        a client certificate from the trusted CA
//   client_protected.key          client.key enciphered with kPassphrase
//   stranger.crt, stranger.key    a client certificate from another CA
//   server_rsa.crt, server_rsa.key  a server certificate with an RSA key
//   elsewhere.crt/.key            a server certificate for elsewhere.example
//   expired.crt/.key              a server certificate that has expired
//   foreign.crt/.key              a server certificate from another CA
//   selfsigned.crt/.key           a self-signed server certificate
struct TlsMaterial {
  static constexpr const char* kPassphrase = "correct horse 42";
  std::string dir;
  std::string path(const std::string& name) const { return dir + "/" + name; }
  // Copies the server's credentials into the working directory as
  // "server.crt", "server.key" (KEY names the source) and "cacert.pem".
  void install_server_files(const std::string& key = "server.key") const;
};
const TlsMaterial& tls_material();

// A TLS client made in the test with OpenSSL, on a loopback connection.
// Blocks SIGPIPE on the thread that makes it.
class TlsClient {
 public:
  // CERT and KEY empty: no client certificate.  TLS12_ONLY: no TLS 1.3, so
  // no session tickets arrive after the handshake.
  TlsClient(uint16_t port, const std::string& cert, const std::string& key, const std::string& ca,
            bool tls12_only = false);
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;
  // Runs the handshake; true when the client side completed it.
  bool handshake();
  bool write_all(const std::string& text);
  // Reads until N bytes have come or the stream ends.
  std::string read_exactly(size_t n);
  // Sends a close notification.
  void shutdown();
  int socket() const { return fd_; }

 private:
  int fd_ = -1;
  ssl_ctx_st* ctx_ = nullptr;
  ssl_st* ssl_ = nullptr;
};

// A loopback listener that serves one connection on a thread of its own:
// SERVE gets the accepted socket and owns it; it is not called when no
// client comes within 20 s.  The destructor waits for SERVE to end.
class OneConnectionServer {
 public:
  explicit OneConnectionServer(std::function<void(int fd)> serve);
  ~OneConnectionServer() { join(); }
  OneConnectionServer(const OneConnectionServer&) = delete;
  OneConnectionServer& operator=(const OneConnectionServer&) = delete;
  void join();
  uint16_t port() const { return listener_.port; }

 private:
  Listener listener_;
  std::thread thread_;
};

// Reads an HTTP head one byte per READ call (which gives the count it
// read, as recv does) until its blank line or 8192 bytes, then at most
// BODY_LENGTH bytes of body.
void read_head_and_body(const std::function<long(void* buf, size_t n)>& read, size_t body_length,
                        std::string& head, std::string& body);

// Sends file descriptor FD (1 or 2) into a memory file while alive; text() gives
// what was written so far.
class CaptureFd {
 public:
  explicit CaptureFd(int fd);
  ~CaptureFd();
  CaptureFd(const CaptureFd&) = delete;
  CaptureFd& operator=(const CaptureFd&) = delete;
  std::string text();
  // Restores the stream early.
  void restore();

 private:
  int fd_;
  int saved_ = -1;
  int file_ = -1;
};

// Identity of the socket FD (its inode), 0 when FD is not open.
uint64_t socket_identity(int fd);

// Bytes waiting on FD without blocking ("" when none).
std::string drain_available(int fd);

// The bytes that this system's 8-bit text makes of a host name, given as
// UTF8 and as CP1252: UTF-8 on POSIX, the ANSI code page on Windows.
std::string host_text8(const std::string& utf8, const std::string& cp1252);
// False where a test cannot know those bytes: a Windows ANSI code page
// other than 1252 (wine's default).
bool text8_is_known();
inline constexpr const char* kText8Unknown = "the ANSI code page is not 1252";

// Keeps a peer that hangs up from killing this thread with SIGPIPE
// (nothing to do where there is no such signal).
void block_broken_pipe_signal();
// Undoes that on this thread, so that a SIGPIPE that the library's own
// sends let through ends the program.
void allow_broken_pipe_signal();

}  // namespace zul::test
