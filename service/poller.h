// epoll, level-triggered, and an eventfd to wake the loop from elsewhere.
#pragma once

#include <sys/epoll.h>

#include <cstdint>

namespace zul::service {

class Poller {
 public:
  Poller();  // throws std::runtime_error
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  void add(int fd, uint32_t events);
  void modify(int fd, uint32_t events);
  void remove(int fd);
  // Waits at most TIMEOUT_MS; the number of events in EVENTS.
  int wait(epoll_event* events, int max, int timeout_ms);

  // The wake-up descriptor (also in the set) and its two ends.
  int wake_fd() const { return wake_fd_; }
  void wake();
  void consume_wake();

 private:
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
};

}  // namespace zul::service
