// One event loop: it accepts on its own listening socket, reads PROXY
// headers, drives TLS handshakes, reads request heads and bodies (plain or
// through TLS) within their deadlines, answers from memory or hands the
// sending to a worker, and lingers before it closes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "front.h"
#include "platform/poller.h"

namespace zul::service {

struct Connection;

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  EventLoop(Front& front, int listen_fd);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs until stop() and every connection has ended.
  void run();
  // Stops accepting (after taking what waits in the backlog); connections
  // still open at FORCE_AT are cut.  Callable from any thread.
  void stop(Clock::time_point force_at);
  // A worker is done with C; callable from any thread.
  void hand_back(Connection* c);

 private:
  void accept_all();
  void take_on(int fd);
  void on_event(int fd, uint32_t events);
  void read_proxy_header(Connection& c);
  void read_request(Connection& c);
  void take_request_bytes(Connection& c, std::span<const uint8_t> bytes);
  void on_intake_step(Connection& c, int step);
  void answer_health(Connection& c);
  void answer_request(Connection& c);
  void start_answer(Connection& c, std::shared_ptr<const std::vector<uint8_t>> bytes, std::string own,
                    std::vector<AnswerPart> parts = {});
  void write_answer(Connection& c);
  bool may_keep_open(const Connection& c) const;
  void await_next_request(Connection& c);
  void prepare_in_worker(Connection& c);
  void start_handshake(Connection& c);
  void step_handshake(Connection& c);
  void start_linger(Connection& c);
  void send_close_notify(Connection& c);
  void stop_sending(Connection& c);
  void end_idle(Connection& c);
  void linger(Connection& c);
  void close_connection(Connection& c);
  void watch(Connection& c, uint32_t events);
  void unwatch(Connection& c);
  void take_back_from_workers();
  void check_deadlines();
  void log_request(Connection& c);
  bool enter_client(Connection& c, const std::string& address);
  std::shared_ptr<const CatalogueSnapshot> snapshot();

  Front& front_;
  int listen_fd_;
  platform::Poller poller_;
  std::unordered_map<int, std::unique_ptr<Connection>> connections_;
  std::vector<uint8_t> scratch_;  // one read buffer for all connections
  AccessLog::Batch log_;          // this loop's lines, written every tick
  // Each loop keeps its own view of the catalogue and its own rendered
  // response, so that loops do not meet on a lock per request.
  ResponseCache responses_;
  CommandCache commands_;
  std::shared_ptr<const CatalogueSnapshot> snapshot_;
  Clock::time_point snapshot_at_;

  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> force_at_ms_{0};
  bool listening_ = true;
  Clock::time_point last_check_;

  std::mutex handed_mutex_;
  std::vector<Connection*> handed_back_;
};

}  // namespace zul::service
