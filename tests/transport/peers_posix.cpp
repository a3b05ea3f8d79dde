// The POSIX half of the transport peers: child processes on pipes, capture
// of the standard streams, socket identities.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "peers.h"

namespace zul::test {

// ---- ChildProcess -----------------------------------------------------------

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& err_path) {
  int in_pipe[2], out_pipe[2];
  // Close-on-exec keeps these descriptors out of other children; a stray copy of the input's write
  // end would keep this child from seeing its end of input. The copies that dup2 makes on 0 and 1
  // lack the flag and survive exec.
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return;
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    return;
  }
  // Built before fork, because allocating in the child of a threaded program can deadlock.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (err >= 0) dup2(err, 2);
    execvp(args[0], args.data());
    // _exit skips the exit handlers and stdio buffers inherited from the parent. A program that
    // cannot be run thus shows as exit status 127, while started() is still true.
    _exit(127);
  }
  close(in_pipe[0]);
  // While the parent held this write end, read_until would not see the output end.
  close(out_pipe[1]);
  if (pid < 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    return;
  }
  // Done on both sides of fork, so that the group exists whichever process runs first; the
  // destructor's kill(-pid_) depends on it.
  setpgid(pid, pid);
  pid_ = pid;
  in_ = in_pipe[1];
  out_ = out_pipe[0];
}

ChildProcess::~ChildProcess() {
  close_input();
  if (out_ >= 0) close(out_);
  // After wait_exit has reaped the child pid_ is -1, so no signal goes to a number that may have
  // been reused.
  if (pid_ > 0) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool ChildProcess::write_input(const std::string& text) {
  size_t done = 0;
  while (in_ >= 0 && done < text.size()) {
    ssize_t n = write(in_, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return done == text.size();
}

void ChildProcess::close_input() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

std::string ChildProcess::read_until(const std::string& token, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // output_ is kept between calls, so a token that arrived earlier is found at once without
  // reading.
  while (out_ >= 0 && output_.find(token) == std::string::npos) {
    // Recomputed each round, so that TIMEOUT_MS bounds the whole call and not each poll.
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                       deadline - std::chrono::steady_clock::now())
                       .count());
    if (left <= 0) break;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, left) != 1) break;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) break;
    output_.append(buf, size_t(n));
  }
  return output_;
}

int ChildProcess::wait_exit(int timeout_ms) {
  if (pid_ <= 0) return -1;
  for (int waited = 0; waited <= timeout_ms; waited += 10) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      // A child ended by a signal has no exit status and gives -1 too.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // On a timeout pid_ is kept, which leaves the kill to the destructor.
  return -1;
}

// ---- CaptureFd --------------------------------------------------------------

CaptureFd::CaptureFd(int fd) : fd_(fd) {
  // Text buffered before the capture must go to the old target, not into the memory file.
  fflush(nullptr);
  file_ = memfd_create("zul-capture", MFD_CLOEXEC);
  if (file_ < 0) throw std::runtime_error("memfd_create failed");
  saved_ = dup(fd_);
  dup2(file_, fd_);
}

CaptureFd::~CaptureFd() {
  restore();
  if (file_ >= 0) close(file_);
}

void CaptureFd::restore() {
  if (saved_ < 0) return;
  // Text buffered during the capture must reach the memory file before the descriptor is switched
  // back.
  fflush(nullptr);
  dup2(saved_, fd_);
  close(saved_);
  saved_ = -1;
}

std::string CaptureFd::text() {
  fflush(nullptr);
  std::string out;
  char buf[4096];
  off_t offset = 0;
  ssize_t n;
  // pread leaves the file offset alone. fd_ shares that offset through dup2, so moving it would
  // misplace later writes.
  while ((n = pread(file_, buf, sizeof buf, offset)) > 0) {
    out.append(buf, size_t(n));
    offset += n;
  }
  return out;
}

uint64_t socket_identity(int fd) {
  struct stat st{};
  return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

std::string drain_available(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, size_t(n));
  return out;
}

std::string host_text8(const std::string& utf8, const std::string&) { return utf8; }
bool text8_is_known() { return true; }

void block_broken_pipe_signal() {
  // OpenSSL's socket BIO writes with write(): a server that hangs up would
  // raise SIGPIPE on this thread.  Blocked here only, so that the library's
  // own threads would still die of one.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  // Threads started from this one afterwards inherit the mask.
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
}

void allow_broken_pipe_signal() {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  // A SIGPIPE left pending while blocked is delivered as soon as it is unblocked here.
  pthread_sigmask(SIG_UNBLOCK, &pipe_signal, nullptr);
}

}  // namespace zul::test
