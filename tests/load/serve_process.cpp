/*
 * Runs a program as a child process for the tests and follows it through its log file and its exit
 * status. The constructor forks and executes, wait_for_port polls the log for the start-up line,
 * and stop or wait_exit collects the status. They share pid_, which is positive only while there
 * is a child still to be reaped. Whoever reaps it sets pid_ to -1, so later calls and the
 * destructor leave that number alone.
 */
#include "serve_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace zul::test {

ServeProcess::ServeProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::string& tmpdir, const std::string& log_path)
    : log_path_(log_path) {
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into argv_text, which must not change from here to execve; envp depends on
  // env_text in the same way.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  // An inherited TMPDIR is left out, because with two entries of one name the child could find the
  // old one first.
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "TMPDIR=", 7) != 0) env_text.emplace_back(*e);
  env_text.push_back("TMPDIR=" + tmpdir);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (log < 0 || null < 0) {
    if (log >= 0) ::close(log);
    if (null >= 0) ::close(null);
    return;
  }
  pid_t pid = fork();
  if (pid == 0) {
    // dup2 clears the close-on-exec flag on the copies, so 0, 1 and 2 stay open across execve.
    dup2(null, 0);
    dup2(null, 1);
    dup2(log, 2);
    // Nothing else of the test program reaches the service.
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    execve(argv[0], argv.data(), envp.data());
    // _exit skips the exit handlers and stream buffers copied from the parent.
    _exit(127);
  }
  ::close(log);
  ::close(null);
  pid_ = pid > 0 ? pid : -1;
}

ServeProcess::~ServeProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::string ServeProcess::log() const {
  std::ifstream in(log_path_, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint16_t ServeProcess::wait_for_port(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  const std::string marker = " on 127.0.0.1:";
  while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
    const std::string text = log();
    const size_t at = text.find(marker);
    // The line must be complete: a log ending in ":80" may be half of ":8080".
    if (at != std::string::npos && text.find('\n', at) != std::string::npos)
      return uint16_t(std::strtoul(text.c_str() + at + marker.size(), nullptr, 10));
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

int ServeProcess::stop(int timeout_ms) {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  return wait_exit(timeout_ms);
}

int ServeProcess::wait_exit(int timeout_ms) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    // Polling comes before the deadline check, so even a timeout of 0 collects a child that has
    // already ended.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  return -1;
}

std::unique_ptr<ServeProcess> start_serve(const std::string& dir, const std::string& root,
                                          const std::vector<std::string>& extra, uint16_t* port) {
  std::vector<std::string> args = {"serve", "--root", root, "--port", "0", "--loops", "2"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto p = std::make_unique<ServeProcess>(ZUL_CLI_PATH, args, dir + "/tmp", dir + "/serve.log");
  *port = p->wait_for_port(30000);
  return p;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search moves on by the length of WHAT, which must not be empty: "aa" counts twice in
  // "aaaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

}  // namespace zul::test
