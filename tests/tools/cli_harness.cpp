/*
 * Starts programs as child processes with fork and execvp and gives tests their exit code and
 * output. One-shot runs share a routine that reads standard output and standard error through
 * pipes, or a pseudo-terminal for the latter, until both close or a deadline passes. Background
 * programs write both streams to one log file, read back whole on request. A background object
 * drops its pid once the child is reaped, and later calls return the kept exit code.
 */
#include "cli_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace zul::test {

namespace {

// The pointers lead into STORAGE, so it must outlive the result unchanged. They are taken only
// once it is full, since growth could move the strings.
std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& args,
                           std::vector<std::string>& storage) {
  storage.clear();
  storage.push_back(program);
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  return argv;
}

void apply_env(const Env& env) {
  for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
}

// Returns 1 once the child is reaped, 0 on time-out and -1 when waitpid fails; only the first sets
// *status, to -1 for death by signal. Time is counted in sleeps: 25 ms means checks at 0, 10, 20
// and 30.
int wait_status(int pid, int timeout_ms, int* status) {
  for (int waited = 0;; waited += 10) {
    int st = 0;
    int r = waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      return 1;
    }
    if (r < 0 && errno != EINTR) return -1;
    if (waited >= timeout_ms) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

const char* zul_path() { return ZUL_CLI_PATH; }

bool have_program(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

namespace {

// Standard error on the slave side of a new pseudo-terminal: ERR[0] the
// master, ERR[1] the slave.
bool open_terminal(int err[2]) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return false;
  const char* name = grantpt(master) == 0 && unlockpt(master) == 0 ? ptsname(master) : nullptr;
  const int slave = name ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
  if (slave < 0) {
    close(master);
    return false;
  }
  err[0] = master;
  err[1] = slave;
  return true;
}

CliResult run_child(const std::string& program, const std::vector<std::string>& args, const Env& env, int timeout_s,
                    const std::string& input, bool terminal, const StopWhen& stop_when = {}) {
  CliResult result;
  int out[2], err[2];
  // Tests run fetches from several threads: without O_CLOEXEC another child could inherit a write
  // end and hold back this run's end of file. The dup2 copies in the child do not carry the flag.
  if (pipe2(out, O_CLOEXEC) != 0) return result;
  if (terminal ? !open_terminal(err) : pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return result;
  }
  std::vector<std::string> storage;
  std::vector<char*> argv = argv_of(program, args, storage);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    int in = open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY);
    if (in >= 0) dup2(in, 0);
    apply_env(env);
    execvp(argv[0], argv.data());
    // _exit skips the exit handlers and buffered output copied from the parent. A program that
    // cannot be executed thus yields 127, not -1.
    _exit(127);
  }
  // While the parent held these ends open, the reads below would never see the end of the output.
  close(out[1]);
  close(err[1]);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  bool timed_out = false;
  bool stopped = false;
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    // Reading goes on after SIGTERM, so what the program says while stopping is collected too.
    if (stop_when && !stopped && stop_when(result)) {
      kill(pid, SIGTERM);
      stopped = true;
    }
    const int wait_ms = stop_when && !stopped ? std::min<int>(50, int(left.count())) : int(left.count());
    int r = poll(fds, 2, wait_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[8192];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, size_t(n));
      } else {
        // A closed pipe reads as 0, a terminal whose slave side is gone as an error on Linux; both
        // end the stream. poll ignores the entry once its descriptor is -1.
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  if (timed_out) kill(pid, SIGKILL);
  int status = -1;
  wait_status(pid, timed_out ? 5000 : timeout_s * 1000, &status);
  result.exit_code = timed_out ? -1 : status;
  return result;
}

}  // namespace

CliResult run_zul(const std::vector<std::string>& args, const Env& env, int timeout_s, const std::string& input) {
  return run_child(zul_path(), args, env, timeout_s, input, false);
}

CliResult run_program(const std::string& program, const std::vector<std::string>& args, int timeout_s) {
  return run_child(program, args, {}, timeout_s, {}, false);
}

CliResult run_zul_on_terminal(const std::vector<std::string>& args, const Env& env, int timeout_s,
                              const StopWhen& stop_when) {
  return run_child(zul_path(), args, env, timeout_s, {}, true, stop_when);
}

Background::Background(const std::string& program, const std::vector<std::string>& args, const Env& env) {
  // The log lies in the working directory, the test's own temporary one.
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) throw std::runtime_error("getcwd failed");
  std::string tmpl_text = std::string(cwd) + "/background-XXXXXX.log";
  std::vector<char> tmpl(tmpl_text.begin(), tmpl_text.end());
  tmpl.push_back('\0');
  // The 4 is the length of ".log". mkstemps writes the chosen name into the buffer, hence the
  // mutable copy.
  int fd = mkstemps(tmpl.data(), 4);
  if (fd < 0) throw std::runtime_error("mkstemps failed");
  err_file_ = tmpl.data();
  std::vector<std::string> storage;
  std::vector<char*> argv = argv_of(program, args, storage);
  pid_ = fork();
  if (pid_ == 0) {
    // Both streams share one file offset, so their output interleaves instead of overwriting.
    dup2(fd, 1);
    dup2(fd, 2);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    apply_env(env);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(fd);
}

Background::~Background() {
  stop(5);
  if (!err_file_.empty()) unlink(err_file_.c_str());
}

void Background::send_signal(int signal) const {
  // After reaping pid_ is -1, and kill(-1) would signal every process the test may reach.
  if (pid_ > 0) kill(pid_, signal);
}

int Background::stop(int timeout_s) {
  if (pid_ <= 0) return status_;
  kill(pid_, SIGTERM);
  if (wait_status(pid_, timeout_s * 1000, &status_) != 1) {
    kill(pid_, SIGKILL);
    wait_status(pid_, 5000, &status_);
    // A program that needed SIGKILL reports -1, whatever the second wait stored.
    status_ = -1;
  }
  pid_ = -1;
  return status_;
}

int Background::wait(int timeout_s) {
  if (pid_ <= 0) return status_;
  if (wait_status(pid_, timeout_s * 1000, &status_) == 1) {
    pid_ = -1;
    return status_;
  }
  // A late program is stopped here, so the result may be its exit code after SIGTERM.
  return stop(5);
}

bool Background::wait_for_output(const std::string& text, int timeout_s) {
  for (int waited = 0; waited < timeout_s * 1000; waited += 20) {
    if (err().find(text) != std::string::npos) return true;
    int st = 0;
    if (pid_ > 0 && waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      pid_ = -1;
      // The text may have been written between the last look and the exit, so the log is read once
      // more.
      return err().find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string Background::err() const {
  std::ifstream in(err_file_);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Background start_zul(const std::vector<std::string>& args, const Env& env) {
  // ARGS go on unchanged, so the subcommand must be among them.
  return Background(zul_path(), args, env);
}

}  // namespace zul::test
