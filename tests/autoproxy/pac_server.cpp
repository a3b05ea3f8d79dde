/*
 * Serves prepared HTTP replies to the discovery tests from a background thread, and gives them
 * helpers for the environment, standard error and /proc. The constructor starts serve(), which
 * takes one connection at a time and passes it to answer(); a silent reply therefore holds up the
 * requests behind it. Tests and server share the reply and hit maps under one mutex, and an atomic
 * flag ends the loop. ScopedEnv and StderrCapture change state of the whole process and restore it
 * when destroyed, so nested ones must end in reverse order.
 */
#include "pac_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace zul::test {

namespace {

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 407: return "Proxy Authentication Required";
    default: return "Status";
  }
}

bool wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1;
}

}  // namespace

// The thread uses the other members at once, so thread_ has to stay the last one declared.
PacServer::PacServer() : thread_([this] { serve(); }) {}

PacServer::~PacServer() {
  stop_ = true;
  // Joining comes before the members are destroyed; the short waits in the loops let the thread
  // notice the flag soon.
  thread_.join();
}

void PacServer::set(const std::string& path, Reply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  replies_[path] = std::move(reply);
}

std::string PacServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + path;
}

int PacServer::hits(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

void PacServer::serve() {
  // Bounded in count; every wait below is bounded in time.
  for (int served = 0; !stop_ && served < 1000;) {
    int fd = listener_.accept_one(50);
    if (fd < 0) continue;
    ++served;
    answer(fd);
    close(fd);
  }
}

void PacServer::answer(int fd) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    if (!wait_readable(fd, 5000)) return;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, size_t(n));
    if (head[0] == '\x16') return;  // a TLS handshake: not spoken here
  }
  size_t sp1 = head.find(' ');
  size_t sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
  // "GET /x.pac HTTP/1.1" has blanks at 3 and 10, giving the 6 characters "/x.pac". A malformed
  // line gives an empty path.
  std::string path = sp2 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
  Reply reply{404, "not here\n", "", false};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++hits_[path];
    // The reply is copied under the lock, so set() may replace it while this one is being sent.
    if (auto it = replies_.find(path); it != replies_.end()) reply = it->second;
  }
  if (reply.silent) {
    // Hold the connection without a word until the server stops (at most 10 s).
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      if (wait_readable(fd, 50) && recv(fd, buf, sizeof buf, 0) <= 0) return;
    }
    return;
  }
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                    "\r\nContent-Type: application/x-ns-proxy-autoconfig\r\nContent-Length: " +
                    std::to_string(reply.body.size()) + "\r\nConnection: close\r\n" + reply.headers +
                    "\r\n" + reply.body;
  size_t sent = 0;
  while (sent < out.size()) {
    // MSG_NOSIGNAL turns a client that hung up into an error; SIGPIPE would end the whole test
    // process.
    ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += size_t(n);
  }
  shutdown(fd, SHUT_WR);
  // Let the client read everything before the socket goes away.
  for (int i = 0; i < 100 && wait_readable(fd, 50); ++i)
    if (recv(fd, buf, sizeof buf, 0) <= 0) break;
}

std::string pac_answering(const std::string& answer) {
  // ANSWER goes in unescaped, so it must hold no double quote, backslash or line break.
  return "function FindProxyForURL(url, host) { return \"" + answer + "\"; }\n";
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  if (const char* old = std::getenv(name)) {
    // Tells a variable that was empty from one that was not set, which must be unset again.
    had_ = true;
    old_ = old;
  }
  setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

StderrCapture::StderrCapture() {
  std::fflush(stderr);
  char name[] = "stderr-XXXXXX";
  file_ = mkstemp(name);
  if (file_ < 0) throw std::runtime_error("mkstemp failed");
  unlink(name);
  saved_ = dup(STDERR_FILENO);
  dup2(file_, STDERR_FILENO);
}

StderrCapture::~StderrCapture() { text(); }

std::string StderrCapture::text() {
  if (saved_ < 0) return captured_;
  // Text still buffered must reach the file before descriptor 2 points back to the old target.
  std::fflush(stderr);
  dup2(saved_, STDERR_FILENO);
  close(saved_);
  saved_ = -1;
  // Writing through the duplicate moved the shared offset to the end.
  lseek(file_, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(file_, buf, sizeof buf)) > 0) captured_.append(buf, size_t(n));
  close(file_);
  file_ = -1;
  return captured_;
}

namespace {

std::string first_line(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

std::vector<std::string> helper_descriptors(int parent) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const fs::directory_entry& proc : fs::directory_iterator("/proc", ec)) {
    std::string stat = first_line(proc.path() / "stat");
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    size_t close = stat.rfind(')');
    // Between fork and exec the child still bears its parent's name and is passed over. A process
    // that vanished gives an empty line and is skipped too.
    if (close == std::string::npos || first_line(proc.path() / "comm") != "zul-pac-helper") continue;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) != 1 || ppid != parent) continue;
    std::vector<std::string> names;
    for (const fs::directory_entry& fd : fs::directory_iterator(proc.path() / "fd", ec))
      names.push_back(fd.path().filename().string());
    // Names sort as text, so "10" comes before "2".
    std::sort(names.begin(), names.end());
    return names;
  }
  return {};
}

std::string write_proxy_conf(const std::string& lines) {
  std::string path = (std::filesystem::current_path() / "proxy.conf").string();
  write_file(path, std::vector<uint8_t>(lines.begin(), lines.end()));
  chmod(path.c_str(), 0600);
  return path;
}

}  // namespace zul::test

// libpacparser keeps a copy of each URL it is handed and never frees it;
// that is its own small leak, not one of ours.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libpacparser.so\n";
}
