// epoll, level-triggered, and an eventfd to wake the loop from elsewhere.
#include "platform/poller.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace zul::platform {

namespace {

// Translates PollFlags to epoll bits and back, and keeps an eventfd in the same set as the sockets
// so that another thread can end a wait. wake() makes the eventfd readable and wait() reports it
// like a socket. Being level-triggered, it is reported again by later waits until consume_wake()
// empties it.
uint32_t epoll_mask(uint32_t events) {
  return (events & kPollIn ? EPOLLIN : 0u) | (events & kPollOut ? EPOLLOUT : 0u) |
         (events & kPollPeerClosed ? EPOLLRDHUP : 0u);
}

// epoll reports EPOLLERR and EPOLLHUP unasked, so these two have no counterpart in epoll_mask.
uint32_t poll_flags(uint32_t events) {
  return (events & EPOLLIN ? kPollIn : 0u) | (events & EPOLLOUT ? kPollOut : 0u) |
         (events & EPOLLRDHUP ? kPollPeerClosed : 0u) | (events & EPOLLERR ? kPollError : 0u) |
         (events & EPOLLHUP ? kPollHangUp : 0u);
}

}  // namespace

struct Poller::State {
  int epoll_fd = -1;
  int wake_fd = -1;
  // Reused by successive waits; it grows to the largest max seen and does not shrink.
  std::vector<epoll_event> found;
};

Poller::Poller() : state_(std::make_unique<State>()) {
  state_->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  state_->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state_->epoll_fd < 0 || state_->wake_fd < 0) {
    // Saved first, since close may change errno. The destructor does not run after a throw here,
    // so both descriptors are closed by hand.
    int err = errno;
    if (state_->epoll_fd >= 0) ::close(state_->epoll_fd);
    if (state_->wake_fd >= 0) ::close(state_->wake_fd);
    throw std::runtime_error(std::string("epoll: ") + std::strerror(err));
  }
  add(state_->wake_fd, kPollIn);
}

Poller::~Poller() {
  ::close(state_->epoll_fd);
  ::close(state_->wake_fd);
}

void Poller::add(int sock, uint32_t events) {
  epoll_event e{};
  e.events = epoll_mask(events);
  e.data.fd = sock;
  epoll_ctl(state_->epoll_fd, EPOLL_CTL_ADD, sock, &e);
}

void Poller::modify(int sock, uint32_t events) {
  epoll_event e{};
  e.events = epoll_mask(events);
  // EPOLL_CTL_MOD replaces the stored data as well as the mask, so the socket number must be given
  // again.
  e.data.fd = sock;
  epoll_ctl(state_->epoll_fd, EPOLL_CTL_MOD, sock, &e);
}

void Poller::remove(int sock) { epoll_ctl(state_->epoll_fd, EPOLL_CTL_DEL, sock, nullptr); }

int Poller::wait(PollEvent* events, int max, int timeout_ms) {
  if (max <= 0) return 0;
  if (state_->found.size() < size_t(max)) state_->found.resize(size_t(max));
  int n = epoll_wait(state_->epoll_fd, state_->found.data(), max, timeout_ms);
  // An interrupted wait looks like one that found nothing.
  if (n < 0) return 0;
  for (int i = 0; i < n; ++i) events[i] = {state_->found[size_t(i)].data.fd, poll_flags(state_->found[size_t(i)].events)};
  return n;
}

int Poller::wake_sock() const { return state_->wake_fd; }

void Poller::wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(state_->wake_fd, &one, sizeof one);
}

void Poller::consume_wake() {
  uint64_t v = 0;
  // One read takes the whole counter: after three wakes it yields 3 and leaves zero.
  [[maybe_unused]] ssize_t n = ::read(state_->wake_fd, &v, sizeof v);
}

}  // namespace zul::platform
