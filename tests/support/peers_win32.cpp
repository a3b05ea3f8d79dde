// The Windows half of the test support: working directories, loopback
// sockets (Winsock) and commands.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>

#include "platform/platform.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace zul::test {

TempDir::TempDir() {
  std::mt19937_64 rng(std::random_device{}() ^ uint64_t(::GetCurrentProcessId()) << 32);
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    fs::path candidate = base / ("zul-test-" + std::to_string(rng() % 1000000000u));
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) path_ = candidate.string();
  }
  if (path_.empty()) throw std::runtime_error("no temporary directory");
  previous_ = fs::current_path().string();
  fs::current_path(path_);
}

Listener::Listener() {
  platform::start_sockets();
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s == INVALID_SOCKET || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s, 64) != 0)
    throw std::runtime_error("listen on loopback failed");
  int len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  fd = int(s);
  port = ntohs(addr.sin_port);
}

Listener::~Listener() {
  if (fd >= 0) ::closesocket(SOCKET(fd));
}

int Listener::accept_one(int timeout_ms) const {
  WSAPOLLFD p{};
  p.fd = SOCKET(fd);
  p.events = POLLRDNORM;
  if (::WSAPoll(&p, 1, timeout_ms) != 1) return -1;
  SOCKET s = ::accept(SOCKET(fd), nullptr, nullptr);
  return s == INVALID_SOCKET ? -1 : int(s);
}

uint16_t free_port() {
  Listener l;
  return l.port;
}

int connect_loopback(uint16_t port) {
  platform::start_sockets();
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::closesocket(s);
    return -1;
  }
  return int(s);
}

int poll_readable(int sock, int timeout_ms) {
  WSAPOLLFD p{};
  p.fd = SOCKET(sock);
  p.events = POLLRDNORM;
  int r = ::WSAPoll(&p, 1, timeout_ms);
  return r < 0 ? -1 : r;
}

bool wait_for_port(uint16_t port, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 20) {
    int s = connect_loopback(port);
    if (s >= 0) {
      ::closesocket(SOCKET(s));
      return true;
    }
    ::Sleep(20);
  }
  return false;
}

int run(const std::string& command) { return std::system(command.c_str()); }

std::string run_output(const std::string& command) {
  std::string out;
  FILE* p = ::_popen(command.c_str(), "rb");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::_pclose(p);
  return out;
}

}  // namespace zul::test
