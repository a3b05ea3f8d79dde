// The module is built only where libcurl and libpacparser exist (POSIX
// systems; Windows uses its own discovery service), so the helper's process
// handling lives here beside it.
#include "autoproxy/helper_process.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>

#include "platform/platform.h"

#ifndef ZULPROXY_HELPER_FROM_MODULE
#define ZULPROXY_HELPER_FROM_MODULE "../libexec/zul"
#endif

namespace zul::autoproxy {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kHelperName = "zul-pac-helper";
constexpr int kChannel = 3;  // the helper's end of the socket

std::string module_dir() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<const void*>(&helper_path), &info) == 0 || info.dli_fname == nullptr)
    return {};
  std::string full = info.dli_fname;
  size_t slash = full.rfind('/');
  return slash == std::string::npos ? std::string(".") : full.substr(0, slash);
}

// Owns a child process: killed and reaped when it goes, so that no path out
// of run_helper leaves a process or a zombie behind.  Once the reply is in
// the helper has nothing left to do, so killing it then costs nothing.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    // ECHILD: the embedding program reaps its children itself (or ignores
    // SIGCHLD); nothing is left to do then.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

 private:
  pid_t pid_;
};

class SpawnActions {
 public:
  SpawnActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  // The helper's end on descriptor 3, /dev/null on 0, 1 and 2, nothing
  // else: descriptors that other threads open without close-on-exec while
  // this one spawns are closed too.
  bool prepare(int channel) {
    return ok_ && posix_spawn_file_actions_adddup2(&actions_, channel, kChannel) == 0 &&
           posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0) == 0 &&
           posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0) == 0 &&
           posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0) == 0 &&
           posix_spawn_file_actions_addclosefrom_np(&actions_, kChannel + 1) == 0;
  }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttributes() {
    if (ok_) posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  // Default signal handling and an empty signal mask, whatever the
  // embedding program set up: a blocked or ignored SIGXCPU would void the
  // CPU limit.
  bool prepare() {
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    return ok_ && posix_spawnattr_setsigmask(&attr_, &none) == 0 &&
           posix_spawnattr_setsigdefault(&attr_, &all) == 0 &&
           posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : left > 60'000 ? 60'000 : int(left);
}

// Waits until SOCK is ready for EVENTS or the deadline passes.
bool wait_for(int sock, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{sock, events, 0};
    int ms = remaining_ms(deadline);
    if (ms == 0) return false;
    int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    return true;  // ready, or an error or hang-up that the next call reports
  }
}

bool send_all(int sock, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    ssize_t n = ::send(sock, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(sock, POLLOUT, deadline)) return false;
      continue;
    }
    return false;  // the helper is gone
  }
  return true;
}

bool receive_reply(int sock, Clock::time_point deadline, HelperReply& reply) {
  FrameReader reader(kReplyLimits);
  char buffer[16 * 1024];
  while (!reader.done()) {
    ssize_t n = ::recv(sock, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      if (reader.feed(std::string_view(buffer, size_t(n))) != size_t(n) || reader.failed()) return false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(sock, POLLIN, deadline)) return false;
      continue;
    }
    return false;  // closed before the whole reply: the helper died
  }
  std::optional<HelperReply> got = reply_from(reader);
  if (!got) return false;
  reply = std::move(*got);
  return true;
}

}  // namespace

std::string helper_path() {
  // Checked here as well as by the start itself: where the start cannot
  // report a failed exec (it then looks like a helper that died at once),
  // a missing helper must still read as one that cannot be started.
  const char* named = platform::env("ZUL_PAC_HELPER");
  if (named != nullptr && *named != '\0') return ::access(named, X_OK) == 0 ? named : "";
  std::string dir = module_dir();
  if (dir.empty()) return {};
  for (std::string candidate : {dir + "/" + kHelperName,
                                dir + "/" ZULPROXY_HELPER_FROM_MODULE "/" + kHelperName})
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  return {};
}

int run_helper(const std::string& path, const HelperRequest& request, const HelperLimits& limits,
               HelperReply& reply) {
  std::optional<std::string> framed = encode_request(request);
  if (!framed) return ZULPROXY_ERROR_INVALID_URL;
  auto deadline = Clock::now() + std::chrono::milliseconds(limits.deadline_ms);

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return ZULPROXY_ERROR_AUTO_PROXY_SERVICE_ERROR;
  platform::Fd ours(pair[0]);
  platform::Fd theirs(pair[1]);

  SpawnActions actions;
  SpawnAttributes attributes;
  if (!actions.prepare(theirs.get()) || !attributes.prepare()) return ZULPROXY_ERROR_AUTO_PROXY_SERVICE_ERROR;
  // The CPU limit backs up the deadline should the helper outlive this
  // process.
  int cpu_seconds = limits.deadline_ms / 1000 + 1;
  std::string memory_arg = "--memory-mb=" + std::to_string(limits.memory_mb);
  std::string cpu_arg = "--cpu-seconds=" + std::to_string(cpu_seconds);
  char* argv[] = {const_cast<char*>(path.c_str()), memory_arg.data(), cpu_arg.data(), nullptr};
  // Nothing of this process's environment: no preloads, no locale tricks.
  char* envp[] = {nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), actions.get(), attributes.get(), argv, envp) != 0)
    return ZULPROXY_ERROR_AUTO_PROXY_SERVICE_ERROR;
  Child child(pid);
  theirs.reset();  // the helper's end lives only in the helper now

  if (!send_all(ours.get(), *framed, deadline)) return ZULPROXY_ERROR_SCRIPT_EXECUTION_ERROR;
  if (!receive_reply(ours.get(), deadline, reply)) return ZULPROXY_ERROR_SCRIPT_EXECUTION_ERROR;
  return 0;
}

}  // namespace zul::autoproxy
