// Readiness of many sockets at once, level-triggered, and a way to wake the
// waiting thread from another (Linux: epoll and an eventfd; Windows:
// WSAPoll and a loopback datagram socket, since WSAPoll watches sockets
// only).  One thread adds, changes, removes and waits; wake() is for any.
#pragma once

#include <cstdint>
#include <memory>

namespace zul::platform {

// What a socket is watched for, and what a wait found.
enum PollFlags : uint32_t {
  kPollIn = 1,           // bytes, a connection to accept, or the end of the stream
  kPollOut = 2,          // room to send
  kPollPeerClosed = 4,   // asked: also wake when the peer ends its sending
  kPollError = 8,        // found only: an error is pending on the socket
  kPollHangUp = 16,      // found only: both directions are over
};

struct PollEvent {
  int sock = -1;
  uint32_t events = 0;  // PollFlags
};

class Poller {
 public:
  Poller();  // throws std::runtime_error
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // SOCK is added to, changed in or removed from the set.  A socket is in
  // the set once; EVENTS is a mask of kPollIn, kPollOut, kPollPeerClosed.
  void add(int sock, uint32_t events);
  void modify(int sock, uint32_t events);
  void remove(int sock);
  // Waits at most TIMEOUT_MS; the number of events put in EVENTS (0 when
  // none came in time).
  int wait(PollEvent* events, int max, int timeout_ms);

  // The wake-up socket (also in the set) and its two ends: wake() from any
  // thread makes a wait return it; consume_wake() takes every wake-up in.
  int wake_sock() const;
  void wake();
  void consume_wake();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zul::platform
