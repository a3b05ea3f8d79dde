// What the event loops share: options, catalogue, log, workers, and the
// counts behind the connection limits.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "access_log.h"
#include "catalogue.h"
#include "exchange.h"
#include "options.h"
#include "tls_front.h"
#include "worker_pool.h"

namespace zul::service {

// Open connections per client address, across every loop.
class ClientCounts {
 public:
  // Counts one more connection of ADDRESS; false (nothing counted) when it
  // already has LIMIT.
  bool enter(const std::string& address, int limit);
  void leave(const std::string& address);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, int> counts_;
};

struct Front {
  const ServiceOptions& options;
  Catalogue& catalogue;
  AccessLog& log;
  WorkerPool& workers;
  ClientCounts clients;
  std::atomic<int> open{0};        // connections open now
  std::atomic<long> accepted{0};   // connections taken on so far
  std::atomic<bool> draining{false};
  std::function<void()> stop;      // asks the whole service to stop
  TlsCredentials* tls = nullptr;   // with options.tls

  Front(const ServiceOptions& o, Catalogue& c, AccessLog& l, WorkerPool& w, std::function<void()> s)
      : options(o), catalogue(c), log(l), workers(w), stop(std::move(s)) {}
};

}  // namespace zul::service
