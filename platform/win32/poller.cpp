// WSAPoll over an array kept beside a map from socket to its place in it.
// WSAPoll watches sockets only (no event objects), so the wake-up is a
// datagram socket on the loopback address connected to itself: wake()
// sends one byte to it, which makes it readable.
#include "platform/poller.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/win32/win32.h"

namespace zul::platform {

namespace {

SHORT poll_mask(uint32_t events) {
  // A peer's end of the stream shows as readable (and POLLHUP) anyway;
  // WSAPoll refuses POLLERR and POLLHUP in what is asked.
  return SHORT((events & kPollIn ? POLLRDNORM : 0) | (events & kPollOut ? POLLWRNORM : 0));
}

uint32_t poll_flags(SHORT revents) {
  return (revents & (POLLRDNORM | POLLRDBAND) ? kPollIn : 0u) | (revents & POLLWRNORM ? kPollOut : 0u) |
         (revents & POLLHUP ? kPollHangUp | kPollPeerClosed : 0u) |
         (revents & (POLLERR | POLLNVAL) ? kPollError : 0u);
}

std::string wsa_text(const char* what) { return std::string(what) + ": Winsock error " + std::to_string(::WSAGetLastError()); }

}  // namespace

struct Poller::State {
  SOCKET wake = INVALID_SOCKET;
  std::vector<WSAPOLLFD> set;
  std::unordered_map<SOCKET, size_t> place;  // socket -> index in SET
};

Poller::Poller() : state_(std::make_unique<State>()) {
  start_sockets();
  SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) throw std::runtime_error(wsa_text("wake-up socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  u_long on = 1;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::ioctlsocket(s, FIONBIO, &on) != 0) {
    std::string text = wsa_text("wake-up socket");
    ::closesocket(s);
    throw std::runtime_error(text);
  }
  state_->wake = s;
  add(int(s), kPollIn);
}

Poller::~Poller() { ::closesocket(state_->wake); }

void Poller::add(int sock, uint32_t events) {
  if (state_->place.count(SOCKET(sock)) != 0) return;
  WSAPOLLFD entry{};
  entry.fd = SOCKET(sock);
  entry.events = poll_mask(events);
  state_->place[SOCKET(sock)] = state_->set.size();
  state_->set.push_back(entry);
}

void Poller::modify(int sock, uint32_t events) {
  auto it = state_->place.find(SOCKET(sock));
  if (it != state_->place.end()) state_->set[it->second].events = poll_mask(events);
}

void Poller::remove(int sock) {
  auto it = state_->place.find(SOCKET(sock));
  if (it == state_->place.end()) return;
  // The last entry takes the place of the one removed.
  const size_t at = it->second;
  state_->place.erase(it);
  if (at + 1 != state_->set.size()) {
    state_->set[at] = state_->set.back();
    state_->place[state_->set[at].fd] = at;
  }
  state_->set.pop_back();
}

int Poller::wait(PollEvent* events, int max, int timeout_ms) {
  if (max <= 0) return 0;
  int n = ::WSAPoll(state_->set.data(), ULONG(state_->set.size()), timeout_ms);
  if (n <= 0) {
    if (n < 0) ::Sleep(DWORD(timeout_ms > 0 ? std::min(timeout_ms, 10) : 0));  // never spin on a failing set
    return 0;
  }
  int out = 0;
  for (size_t i = 0; i < state_->set.size() && out < max; ++i) {
    const SHORT revents = state_->set[i].revents;
    if (revents == 0) continue;
    events[out++] = {int(state_->set[i].fd), poll_flags(revents)};
  }
  return out;
}

int Poller::wake_sock() const { return int(state_->wake); }

void Poller::wake() {
  // Non-blocking: when datagrams already wait, one more may be dropped,
  // which loses nothing since one is enough.
  const char one = 1;
  ::send(state_->wake, &one, 1, 0);
}

void Poller::consume_wake() {
  char buf[64];
  for (int i = 0; i < 4096 && ::recv(state_->wake, buf, sizeof buf, 0) > 0; ++i) {
  }
}

}  // namespace zul::platform
