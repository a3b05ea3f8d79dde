// The reference update service: every request is answered with the objects
// of one directory.  One event loop per core accepts on its own socket
// (SO_REUSEPORT; on Windows the loops share one) and reads requests within their deadlines and limits; a
// bounded pool of workers runs the sends that may block.
//
// Working directory: the library writes object files that a load could
// not keep in memory into the process's current directory, and the TLS
// accept reads "server.crt", "server.key" and "cacert.pem" from there.
// The service therefore (unless told otherwise) makes a private directory,
// links the given credentials into it under those names and works inside
// it for its whole life; the directory goes when the service does.  The
// current directory belongs to the process, so a process runs at most one
// service that owns it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <zul.h>

#include "catalogue.h"
#include "options.h"
#include "platform/platform.h"
#include "platform/poller.h"
#include "tls_front.h"

namespace zul::service {

class AccessLog;
class EventLoop;
class WorkerPool;
struct Front;

class Service {
 public:
  using Warn = std::function<void(const std::string&)>;
  // Reads the root directory, makes the working directory and starts
  // listening.  Throws std::runtime_error with a line naming the file or
  // address, std::invalid_argument for a wrong option.  PACKING hears of
  // each plain file packed at start (for a progress display).  From just
  // before it listens until it is destroyed, the process's stop and reload
  // requests (SIGTERM, SIGINT, SIGHUP) go to this service.
  Service(ServiceOptions options, Warn warn, PackingHook packing = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  uint16_t port() const { return port_; }
  std::string address() const;
  std::shared_ptr<const CatalogueSnapshot> catalogue() { return catalogue_->current(); }
  const ServiceOptions& options() const { return options_; }

  // Serves until stop(), a stop signal, or max_requests connections.  On a
  // stop, in-flight requests get the stop deadline to end.  Returns the
  // number of connections taken on.
  long run();
  // Asks run() to stop; callable from any thread.
  void stop();
  // Async-signal-safe stop of the service that is running, if any.
  static void stop_from_signal();
  // Async-signal-safe request to load the TLS credentials again (SIGHUP):
  // a good set serves every later handshake, a bad one is logged and the
  // running set stays.
  static void reload_from_signal();

 private:
  void make_workdir();
  static void ZUL_CALL library_line(int level, const char* line, void* context);
  void leave_workdir();  // back to the starting directory, the working one removed
  void forget_requests();  // stop and reload requests no longer reach this service

  ServiceOptions options_;
  Warn warn_;
  std::unique_ptr<Catalogue> catalogue_;
  std::unique_ptr<TlsCredentials> tls_;  // loaded and checked at start
  std::vector<int> listen_fds_;  // until the loops own them
  // Made before the start-up line, so that what the service holds open is
  // all there once it says it serves.
  std::unique_ptr<AccessLog> log_;
  std::unique_ptr<WorkerPool> workers_;
  std::unique_ptr<Front> front_;
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::string workdir_;
  std::unique_ptr<platform::SavedDirectory> previous_dir_;
  // Wakes run() for a stop or a reload request (async-signal-safe on
  // POSIX: an eventfd write; from the console's thread on Windows).
  std::unique_ptr<platform::Poller> requests_;
  std::atomic<bool> stop_asked_{false};
  std::atomic<bool> reload_asked_{false};
  uint16_t port_ = 0;
  std::atomic<bool> running_{false};  // the loops run: lines go to the log
};

}  // namespace zul::service
