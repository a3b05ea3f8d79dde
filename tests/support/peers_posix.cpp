// The POSIX half of the test support: working directories, loopback
// sockets and shell commands.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "support/test_support.h"

namespace fs = std::filesystem;

namespace zul::test {

// The new directory becomes the working directory of the whole process, so relative paths used on
// other threads move too; the old one is kept in previous_.
TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the directory would be made in the root.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zul-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable copy that ends in a null.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
  previous_ = fs::current_path().string();
  fs::current_path(path_);
}

Listener::Listener() {
  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so bind lets the system choose a free one; getsockname below then tells
  // which, and listeners of parallel tests do not collide.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0)
    throw std::runtime_error("listen on loopback failed");
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
}

Listener::~Listener() {
  if (fd >= 0) close(fd);
}

// Gives -1 alike for a time-out, a failed poll and a failed accept. The caller owns the socket it
// gets. Close-on-exec has to be asked for again, as an accepted socket does not take it from the
// listener.
int Listener::accept_one(int timeout_ms) const {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) != 1) return -1;
  return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
}

uint16_t local_port(int sock) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

uint16_t peer_port(int sock) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

// The listener closes on return, so nothing holds the port for the caller: it was free at the time
// of the call, no more.
uint16_t free_port() {
  Listener l;
  return l.port;
}

int connect_loopback(uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(s);
    return -1;
  }
  return s;
}

namespace {

// Gives 1 when ready, 0 on time-out and -1 on failure. poll also reports a hang-up or an error
// without being asked, so 1 does not prove that data can be read or written.
int poll_for(int sock, short events, int timeout_ms) {
  pollfd p{sock, events, 0};
  int r = poll(&p, 1, timeout_ms);
  return r < 0 ? -1 : r;
}

}  // namespace

int poll_readable(int sock, int timeout_ms) { return poll_for(sock, POLLIN, timeout_ms); }
int poll_writable(int sock, int timeout_ms) { return poll_for(sock, POLLOUT, timeout_ms); }

// Each probe is a real connection, which the server sees open and close. WAITED adds up the pauses
// only: a time-out of 100 makes at most 5 tries (0, 20, 40, 60, 80), and 0 makes none.
bool wait_for_port(uint16_t port, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 20) {
    int s = connect_loopback(port);
    if (s >= 0) {
      close(s);
      return true;
    }
    usleep(20 * 1000);
  }
  return false;
}

int run(const std::string& command) {
  int status = std::system(command.c_str());
  // A shell ended by a signal has no exit status, so it gives -1 like a failed start.
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string this_program() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).string();
}

// Builds one shell line, such as cd 'w' && A='1' timeout 5 'prog' 'x' >'log' 2>&1. The assignments
// hold for that command alone. A relative LOG is opened after the cd, hence in WORK_DIR. When the
// time runs out, the result is the 124 of timeout. The names in ENV are not quoted and must be
// plain identifiers.
int run_program(const std::string& program, const std::vector<std::string>& args,
                const std::string& work_dir, const std::vector<std::pair<std::string, std::string>>& env,
                const std::string& log, int timeout_s) {
  std::string command = "cd " + shell_quote(work_dir) + " &&";
  for (const auto& [name, value] : env) command += " " + name + "=" + shell_quote(value);
  command += " timeout " + std::to_string(timeout_s) + " " + shell_quote(program);
  for (const std::string& arg : args) command += " " + shell_quote(arg);
  return run(command + " >" + shell_quote(log) + " 2>&1");
}

// Collects standard output only; the exit status is dropped, and a command that could not start
// gives the same empty text as a silent one.
std::string run_output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::string command_path(const std::string& path) { return path; }

void set_env(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
void unset_env(const char* name) { ::unsetenv(name); }
void close_socket(int sock) {
  if (sock >= 0) ::close(sock);
}
bool shutdown_sending(int sock) { return ::shutdown(sock, SHUT_WR) == 0; }

bool make_owner_only(const std::string& path) { return ::chmod(path.c_str(), 0600) == 0; }

bool make_pipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

// Without MSG_NOSIGNAL, sending to a peer that has closed would raise SIGPIPE and end the test
// program; with it the call gives -1. Fewer than N bytes may be taken.
long send_some(int sock, const void* data, size_t n) { return ::send(sock, data, n, MSG_NOSIGNAL); }

long recv_some(int sock, void* data, size_t n) { return ::recv(sock, data, n, 0); }

namespace {

bool set_int_option(int sock, int level, int option, int value) {
  return ::setsockopt(sock, level, option, &value, sizeof value) == 0;
}

bool timeout_ms(int sock, int option, long& ms) {
  timeval tv{};
  socklen_t len = sizeof tv;
  if (::getsockopt(sock, SOL_SOCKET, option, &tv, &len) != 0) return false;
  // 1 s and 500000 us give 1500; a part below one millisecond is cut off. 0 means that no time-out
  // is set.
  ms = long(tv.tv_sec) * 1000 + long(tv.tv_usec) / 1000;
  return true;
}

}  // namespace

bool set_receive_buffer(int sock, int bytes) { return set_int_option(sock, SOL_SOCKET, SO_RCVBUF, bytes); }
bool set_send_buffer(int sock, int bytes) { return set_int_option(sock, SOL_SOCKET, SO_SNDBUF, bytes); }
bool set_no_delay(int sock) { return set_int_option(sock, IPPROTO_TCP, TCP_NODELAY, 1); }

bool has_no_delay(int sock) {
  int value = 0;
  socklen_t len = sizeof value;
  return ::getsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &value, &len) == 0 && value != 0;
}

bool set_reset_on_close(int sock) {
  // Lingering switched on with a time of 0 makes close drop unsent data and send a reset instead
  // of the normal end of stream.
  const linger abort_close{1, 0};
  return ::setsockopt(sock, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close) == 0;
}

bool sock_timeouts_ms(int sock, long& receive_ms, long& send_ms) {
  return timeout_ms(sock, SO_RCVTIMEO, receive_ms) && timeout_ms(sock, SO_SNDTIMEO, send_ms);
}

// When fcntl fails, its -1 has every bit set, the flag's too, so a bad descriptor is reported as
// not inherited.
bool inherited_by_children(int sock) { return (::fcntl(sock, F_GETFD) & FD_CLOEXEC) == 0; }

bool make_sparse_file(const std::string& path, uint64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // Growing a file this way writes no data: the new range is a hole that reads as zeros.
  const bool made = ::ftruncate(fd, off_t(size)) == 0;
  ::close(fd);
  return made;
}

}  // namespace zul::test
