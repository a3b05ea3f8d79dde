// Shared helpers of the test suite: a private working directory per test,
// file contents, UTF-16 names and loopback listeners.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zul::test {

// Creates a fresh directory under $TMPDIR (or /tmp), makes it the working
// directory, and on destruction goes back and removes it with all it holds.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string previous_;
};

std::vector<uint8_t> read_file(const std::string& path);
// The file's bytes as text ("" when it cannot be read).
std::string read_text(const std::string& path);
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);
bool file_exists(const std::string& path);
// Makes PATH a file of SIZE zero bytes without writing them (sparse where
// the file system allows): large sizes cost neither disk space nor time.
bool make_sparse_file(const std::string& path, uint64_t size);
// Names in the working directory (or DIR) that start with PREFIX, sorted.
std::vector<std::string> list_files(const std::string& prefix, const std::string& dir = ".");

std::u16string u16(const std::string& ascii);

// Deterministic pseudo-random bytes.
std::vector<uint8_t> pattern_bytes(size_t n, uint32_t seed = 1);
// PREFIX and four more bytes whose CRC-32 is 0xFFFFFFFF: the CRC's register
// is then 0, and zero bytes appended leave the CRC as it is, so the CRC
// alone cannot tell where such a content ends.
std::vector<uint8_t> crc_fixed_point(std::vector<uint8_t> prefix);

// A listening TCP socket on 127.0.0.1 with a free port chosen by the kernel.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  Listener();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // Accepts one connection, waiting at most TIMEOUT_MS; -1 on time-out.
  int accept_one(int timeout_ms = 10000) const;
};

// A port on 127.0.0.1 that was free a moment ago (for external servers).
uint16_t free_port();
// Connects to 127.0.0.1:PORT; the socket or -1.
int connect_loopback(uint16_t port);
// Waits at most TIMEOUT_MS for SOCK to have something to read: 1 when it
// has, 0 on time-out, -1 on error.
int poll_readable(int sock, int timeout_ms);
// The same for room to send.
int poll_writable(int sock, int timeout_ms);
// Waits until something listens on 127.0.0.1:PORT, at most TIMEOUT_MS.
bool wait_for_port(uint16_t port, int timeout_ms = 10000);
// The local port and the peer's port of the IPv4 socket SOCK; 0 when
// unknown.
uint16_t local_port(int sock);
uint16_t peer_port(int sock);

// True when the program runs under valgrind (its preload is mapped), where
// figures of memory and CPU time say nothing about the code under test.
bool under_valgrind();

// Runs a shell command; its exit status (or -1).  On Windows the command
// is a Linux one too (the peers and tools are Linux programs): /bin/sh runs
// it outside wine, in the Unix form of the working directory, for at most
// 120 s.
int run(const std::string& command);
// Runs a shell command and gives its standard output.
std::string run_output(const std::string& command);
// PATH as the commands of run() name it: PATH itself, or on Windows its Unix
// form ("" when there is none).
std::string command_path(const std::string& path);
// A text as one word of a shell command.
std::string shell_quote(const std::string& text);

// The file of the running test program.
std::string this_program();
// Runs PROGRAM (a program of this system) with ARGS in WORK_DIR, with ENV
// added to this process's environment, its standard output and error into
// LOG.  Its exit status, or -1 when it did not start or was stopped after
// TIMEOUT_S seconds.
int run_program(const std::string& program, const std::vector<std::string>& args,
                const std::string& work_dir, const std::vector<std::pair<std::string, std::string>>& env,
                const std::string& log, int timeout_s);

// The environment and sockets, the same way on every system.
void set_env(const char* name, const std::string& value);
void unset_env(const char* name);
void close_socket(int sock);
// Ends SOCK's sending half: the peer reads the end of the stream.
bool shutdown_sending(int sock);
// A connected pair of stream sockets (POSIX: a socket pair; Windows: a
// loopback TCP connection).  False when it cannot be made.
bool socket_pair(int fds[2]);
// An anonymous pipe of raw bytes: fds[0] reads, fds[1] writes.
bool make_pipe(int fds[2]);
// One send of N bytes that never raises a signal: the count sent or -1.
long send_some(int sock, const void* data, size_t n);
// One receive of at most N bytes: the count, 0 at the end, or -1.
long recv_some(int sock, void* data, size_t n);

// Socket options, of a test's own sockets and of those the library hands
// out, the same way on every system.  False when the system refuses.
bool set_receive_buffer(int sock, int bytes);
bool set_send_buffer(int sock, int bytes);
bool set_no_delay(int sock);
bool has_no_delay(int sock);
// The next close of SOCK is abortive: the peer sees a reset.
bool set_reset_on_close(int sock);
// The receive and send time-outs of SOCK in milliseconds (0: none).
bool sock_timeouts_ms(int sock, long& receive_ms, long& send_ms);
// True when a process started from this one would inherit SOCK.
bool inherited_by_children(int sock);

// Lets only the file's owner read and write PATH (on Windows an access
// list of the current user alone).
bool make_owner_only(const std::string& path);

#if defined(_WIN32)
// Gives PATH an access list of one entry, the current user or everyone,
// with every right.  False when the system will not set it.
bool grant_only(const std::string& path, bool everyone);
// The Unix path of a Windows path under wine ("" when there is none).
std::string unix_path(const std::string& windows_path);
// Starts SCRIPT with /bin/sh outside wine and does not wait for it.
bool start_linux(const std::string& script);
#endif

}  // namespace zul::test
