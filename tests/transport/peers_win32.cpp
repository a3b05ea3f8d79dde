// The Windows half of the transport peers.  The peers are Linux programs
// started outside wine (start_linux): they are seen through the files they
// write and stopped by their process id.
#include <winsock2.h>
#include <io.h>
#include <windows.h>

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "peers.h"

namespace fs = std::filesystem;

namespace zul::test {

namespace {

bool is_windows_path(const std::string& arg) {
  return arg.size() > 2 && arg[1] == ':' && (arg[2] == '\\' || arg[2] == '/');
}

}  // namespace

// ---- ChildProcess -----------------------------------------------------------

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& err_path) {
  static int counter = 0;
  files_ = (fs::temp_directory_path() /
            ("zul-child-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(counter++)))
               .string();
  const std::string stem = unix_path(files_);
  if (stem.empty() || argv.empty()) return;
  write_file(files_ + ".in", {});
  in_ = 1;
  std::string command = "exec";
  for (const std::string& arg : argv)
    command += " " + shell_quote(is_windows_path(arg) ? unix_path(arg) : arg);
  const std::string fifo = shell_quote(stem + ".fifo");
  // Standard input is a FIFO that tail fills from the ".in" file, which
  // write_input appends to; close_input ends tail, and with it the input.
  // The status file appears when the program has ended; the process id is
  // the program's own (exec), so that killing it stops the program.
  const std::string script =
      "mkfifo " + fifo + " || exit 1; ( " + command + " <" + fifo + " >" + shell_quote(stem + ".out") +
      " 2>>" + shell_quote(is_windows_path(err_path) ? unix_path(err_path) : err_path) +
      " ) & child=$!; tail -c +1 -f --pid=$child " + shell_quote(stem + ".in") + " >" + fifo +
      " & echo $! >" + shell_quote(stem + ".tail") + " && echo $child >" + shell_quote(stem + ".pid.tmp") +
      " && mv " + shell_quote(stem + ".pid.tmp") + " " + shell_quote(stem + ".pid") +
      "; wait $child; status=$?; rm -f " + fifo + "; echo $status >" + shell_quote(stem + ".status");
  if (!start_linux(script)) return;
  for (int waited = 0; waited < 15000; waited += 10) {
    const std::string pid = read_text(files_ + ".pid");
    if (!pid.empty()) {
      pid_ = std::atoi(pid.c_str());
      break;
    }
    ::Sleep(10);
  }
}

ChildProcess::~ChildProcess() {
  close_input();
  // Signals go only to a program whose end has not been seen: once it has
  // ended its number is free, and on a busy machine the system soon gives
  // it to another process (a wine server killed so left every program of
  // its prefix waiting for good).
  const std::string status = files_ + ".status";
  if (pid_ > 0 && !fs::exists(status)) {
    // A polite end first: timeout(1) passes it on to the program it runs.
    run("kill " + std::to_string(pid_) + " 2>/dev/null");
    for (int waited = 0; waited < 2000 && !fs::exists(status); waited += 10) ::Sleep(10);
    if (!fs::exists(status)) run("kill -9 " + std::to_string(pid_) + " 2>/dev/null");
    for (int waited = 0; waited < 5000 && !fs::exists(status); waited += 10) ::Sleep(10);
  }
  std::error_code ec;
  for (const char* suffix : {".in", ".out", ".pid", ".status", ".tail"}) fs::remove(files_ + suffix, ec);
}

bool ChildProcess::write_input(const std::string& text) {
  if (in_ < 0) return false;
  FILE* f = ::_wfopen(fs::path(files_ + ".in").wstring().c_str(), L"ab");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

void ChildProcess::close_input() {
  if (in_ < 0) return;
  in_ = -1;
  // tail ends by itself when the program has ended (--pid); its number
  // may be another process's by then.
  const std::string tail = read_text(files_ + ".tail");
  if (!tail.empty() && !fs::exists(files_ + ".status"))
    run("kill " + std::to_string(std::atoi(tail.c_str())) + " 2>/dev/null");
}

std::string ChildProcess::read_until(const std::string& token, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (pid_ > 0) {
    output_ = read_text(files_ + ".out");
    if (output_.find(token) != std::string::npos || fs::exists(files_ + ".status") ||
        std::chrono::steady_clock::now() >= deadline)
      break;
    ::Sleep(20);
  }
  return output_;
}

int ChildProcess::wait_exit(int timeout_ms) {
  if (pid_ <= 0) return -1;
  for (int waited = 0; waited <= timeout_ms; waited += 10) {
    const std::string status = read_text(files_ + ".status");
    if (!status.empty()) {
      pid_ = -1;
      return std::atoi(status.c_str());
    }
    ::Sleep(10);
  }
  return -1;
}

// ---- CaptureFd --------------------------------------------------------------

// The run time's descriptor FD goes to a temporary file while alive.
CaptureFd::CaptureFd(int fd) : fd_(fd) {
  std::fflush(nullptr);
  FILE* f = std::tmpfile();
  if (f == nullptr) throw std::runtime_error("tmpfile failed");
  file_ = ::_dup(::_fileno(f));
  std::fclose(f);
  saved_ = ::_dup(fd_);
  ::_dup2(file_, fd_);
}

CaptureFd::~CaptureFd() {
  restore();
  if (file_ >= 0) ::_close(file_);
}

void CaptureFd::restore() {
  if (saved_ < 0) return;
  std::fflush(nullptr);
  ::_dup2(saved_, fd_);
  ::_close(saved_);
  saved_ = -1;
}

std::string CaptureFd::text() {
  std::fflush(nullptr);
  std::string out;
  const __int64 end = ::_lseeki64(file_, 0, SEEK_END);
  ::_lseeki64(file_, 0, SEEK_SET);
  char buf[4096];
  int n;
  while (int64_t(out.size()) < int64_t(end) && (n = ::_read(file_, buf, sizeof buf)) > 0)
    out.append(buf, size_t(n));
  ::_lseeki64(file_, 0, SEEK_END);
  return out;
}

// A socket handle is its identity; 0 when FD is not an open socket.
uint64_t socket_identity(int fd) {
  int type = 0;
  int len = sizeof type;
  if (::getsockopt(SOCKET(fd), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) != 0) return 0;
  return uint64_t(unsigned(fd)) + 1;
}

std::string drain_available(int fd) {
  std::string out;
  char buf[4096];
  for (int i = 0; i < 100000 && poll_readable(fd, 0) == 1; ++i) {
    int n = ::recv(SOCKET(fd), buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

std::string host_text8(const std::string&, const std::string& cp1252) { return cp1252; }
bool text8_is_known() { return ::GetACP() == 1252; }

void block_broken_pipe_signal() {}
void allow_broken_pipe_signal() {}

}  // namespace zul::test
