/*
 * Keeps an epoll set whose events carry only their descriptor, with an eventfd in the same set so
 * that another thread can end a wait. After wake(), wait() reports that descriptor until
 * consume_wake() drains it.
 */
#include "poller.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace zul::service {

Poller::Poller() {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_fd_ < 0 || wake_fd_ < 0) {
    // Saved before the closes, which may change errno; a constructor that throws gets no
    // destructor run.
    int err = errno;
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    throw std::runtime_error(std::string("epoll: ") + std::strerror(err));
  }
  add(wake_fd_, EPOLLIN);
}

Poller::~Poller() {
  ::close(epoll_fd_);
  ::close(wake_fd_);
}

void Poller::add(int fd, uint32_t events) {
  epoll_event e{};
  e.events = events;
  e.data.fd = fd;
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &e);
}

void Poller::modify(int fd, uint32_t events) {
  epoll_event e{};
  e.events = events;
  e.data.fd = fd;
  epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &e);
}

void Poller::remove(int fd) { epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr); }

int Poller::wait(epoll_event* events, int max, int timeout_ms) {
  int n = epoll_wait(epoll_fd_, events, max, timeout_ms);
  // An interrupted or failed wait counts as no events.
  return n < 0 ? 0 : n;
}

void Poller::wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

// One read resets the counter, however many wakes came before it.
void Poller::consume_wake() {
  uint64_t v = 0;
  [[maybe_unused]] ssize_t n = ::read(wake_fd_, &v, sizeof v);
}

}  // namespace zul::service
