// A proxy configuration script served from 127.0.0.1, for discovery tests
// on every system (the module on POSIX, WinHTTP on Windows).
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "test_support.h"

namespace zul::test {

// Serves SCRIPT to every request (at most 16) until it ends.
class ScriptServer {
 public:
  explicit ScriptServer(std::string script);
  ~ScriptServer();
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port) + "/zul.pac"; }

 private:
  std::string script_;
  Listener listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace zul::test
