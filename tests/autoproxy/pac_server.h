// A small HTTP server on 127.0.0.1 that serves configuration scripts, and
// helpers shared by the discovery tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace zul::test {

class PacServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::string headers;  // extra head lines, each ending in "\r\n"
    bool silent = false;  // accept, read the request, never answer
  };

  PacServer();
  ~PacServer();
  PacServer(const PacServer&) = delete;
  PacServer& operator=(const PacServer&) = delete;

  void set(const std::string& path, Reply reply);
  void set_script(const std::string& path, const std::string& script) { set(path, Reply{200, script, "", false}); }
  uint16_t port() const { return listener_.port; }
  std::string url(const std::string& path) const;
  // Requests seen for PATH.
  int hits(const std::string& path) const;

 private:
  void serve();
  void answer(int fd);

  Listener listener_;
  mutable std::mutex mutex_;
  std::map<std::string, Reply> replies_;
  std::map<std::string, int> hits_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A script whose FindProxyForURL gives ANSWER for every URL.
std::string pac_answering(const std::string& answer);

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// Collects what is written to standard error between construction and
// text().
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  // Ends the capture (once) and gives what was written.
  std::string text();

 private:
  int saved_ = -1;
  int file_ = -1;
  std::string captured_;
};

// The descriptors (sorted names under /proc/PID/fd) of a script helper that
// PARENT runs at this moment; empty when it runs none (or not yet the
// helper program itself).
std::vector<std::string> helper_descriptors(int parent);

// Writes "proxy.conf" (mode 0600) in the working directory with the given
// lines and gives its full path.
std::string write_proxy_conf(const std::string& lines);

}  // namespace zul::test
