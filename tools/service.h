// A reference update service on the library's server side: it answers
// every request with the objects of one directory.
//
// Working directory: the library writes the object files of a received
// request into the process's current directory, and the TLS accept reads
// "server.crt", "server.key" and "cacert.pem" from there.  The service
// therefore (unless told otherwise) makes a private directory, links the
// given credentials into it under those names and works inside it for its
// whole life.  Object files of a request are deleted as soon as the
// request has been read; files left by loads that failed half-way are
// swept whenever no connection is open, and the directory goes when the
// service does.  The current directory belongs to the process, so a
// process runs at most one service that owns it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace zul::tool {

struct ServiceOptions {
  std::string root;                // directory of the objects to send
  std::string bind = "127.0.0.1";  // numeric IPv4 or IPv6 address
  int port = 8080;                 // 0: any free port
  bool tls = false;                // TLS with a required client certificate
  std::string cert, key, ca;       // PEM files, with tls
  long max_requests = 0;           // stop after this many connections (0: never)
  int max_connections = 16;        // connections served at the same time
  bool private_workdir = true;     // work in a private directory (see above)
  bool log = true;                 // one line per request on standard error
  int io_timeout = 30;             // seconds a peer may stall a read or write
};

// One object the service sends.
struct CatalogueEntry {
  std::string name;            // file name in the root directory
  std::string path;            // absolute path
  std::string type;            // type code
  uint32_t payload_len = 0;    // payload bytes as the object travels
  bool packed_here = false;    // a plain file that the service packed
  std::vector<uint8_t> packed; // the packed object, for packed_here
};

class Service {
 public:
  // Reads the root directory, makes the working directory and starts
  // listening.  Throws Failure with a line naming the file or address.
  explicit Service(ServiceOptions options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  uint16_t port() const { return port_; }
  std::string address() const;
  const std::vector<CatalogueEntry>& catalogue() const { return catalogue_; }

  // Serves until stop() or a stop signal, or until max_requests
  // connections have been answered.  Returns the number answered.
  long run();
  // Asks run() to stop; callable from any thread.
  void stop();
  // Async-signal-safe stop of the service that is running, if any.
  static void stop_from_signal();

 private:
  void load_catalogue();
  void make_workdir();
  void listen_socket();
  void handle(int fd, std::string peer);
  void log_line(const std::string& text);
  bool stop_requested();
  void sweep_workdir();

  ServiceOptions options_;
  std::vector<CatalogueEntry> catalogue_;
  std::string workdir_;
  int previous_dir_ = -1;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};

  std::mutex mutex_;
  std::condition_variable changed_;
  int active_ = 0;
  // Sockets of the connections in progress, shut down when a stop cannot
  // wait for them.  A number may be listed twice for a moment: a failed TLS
  // accept closes its socket before the handler is done.
  std::multiset<int> active_fds_;
  std::mutex log_mutex_;
};

}  // namespace zul::tool
