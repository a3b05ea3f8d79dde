// The one layer that touches the operating system: files by UTF-16 name,
// directory search, unique names, sockets, text conversion, time, the
// program's path and run-time loading.  Everything above it is portable.
//
// All socket and file traffic goes through the table returned by io(), so
// that tests can put a faulty implementation in its place (set_io).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zul::platform {

// File sizes and offsets are 64-bit everywhere (Windows builds define
// _FILE_OFFSET_BITS=64, which mingw honours for off_t).
static_assert(sizeof(off_t) == 8, "64-bit file offsets");

// ---- the replaceable I/O table --------------------------------------------

struct Io {
  int (*open)(const char* path, int flags, int mode);  // fd or -1 (errno)
  ssize_t (*read)(int fd, void* buf, size_t n);
  ssize_t (*write)(int fd, const void* buf, size_t n);
  off_t (*seek)(int fd, off_t offset, int whence);
  int (*close)(int fd);
  ssize_t (*recv)(int sock, void* buf, size_t n);  // EINTR already retried
  ssize_t (*send)(int sock, const void* buf, size_t n);
  // Sockets and file descriptors are told apart: on Windows they are
  // different kinds of handle.
  int (*sock_close)(int sock);
  // Creates a new file exclusively, for reading and writing by its owner
  // only, from PATH_TEMPLATE (UTF-8), whose last six characters are
  // "XXXXXX": they are replaced in place by the name made.  fd or -1 (errno).
  int (*create_unique)(char* path_template);
  // Sends at most N bytes of file FD, from OFFSET, on SOCK (the kernel's
  // sendfile where there is one, so the bytes do not pass through the
  // caller; a read and a send elsewhere).  The count sent, 0 at the file's
  // end, or -1 (errno; a peer that went away gives EPIPE, never a signal).
  // nullptr: not offered, the caller reads and sends itself.
  ssize_t (*send_file)(int sock, int fd, int64_t offset, size_t n);
};

// The table in force.  Never null.
const Io& io();
// The real system calls.
const Io& system_io();
// Puts TABLE in force (nullptr restores the system table).  Tests only; not
// meant to be switched while other threads do I/O.
void set_io(const Io* table);

// ---- text -----------------------------------------------------------------

// The interface's UTF-16 units (zul_char16: wchar_t on Windows, char16_t
// elsewhere) seen as char16_t, and back: the same 16-bit units either way.
template <typename T>
  requires(sizeof(T) == sizeof(char16_t))
const char16_t* u16(const T* text) {
  return reinterpret_cast<const char16_t*>(text);
}
template <typename T>
  requires(sizeof(T) == sizeof(char16_t))
char16_t* u16(T* text) {
  return reinterpret_cast<char16_t*>(text);
}
template <typename To>
  requires(sizeof(To) == sizeof(char16_t))
const To* units_as(const char16_t* text) {
  return reinterpret_cast<const To*>(text);
}

// Length in code units of a zero-terminated UTF-16 text (0 for nullptr).
size_t u16_length(const char16_t* text);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.  nullptr gives "".
std::string to_utf8(std::u16string_view text);
std::string to_utf8(const char16_t* text);
// UTF-8 to UTF-16; malformed sequences become U+FFFD.
std::u16string to_utf16(std::string_view text);
// The interface's 8-bit text (host names in HTTP heads, the URL asked of
// proxy discovery and its answer) to and from UTF-16: UTF-8 on POSIX
// systems, the system's ANSI code page on Windows.  A character that the
// other side cannot hold fails the conversion (nullopt) instead of turning
// into a stand-in, so that no name is ever silently changed.
std::optional<std::string> to_text8(std::u16string_view text);
std::optional<std::u16string> from_text8(std::string_view text);
// Copies at most CAPACITY - 1 units of SOURCE into DEST and terminates it.
void copy_u16(char16_t* dest, size_t capacity, std::u16string_view source);

// True when TEXT begins with LOWER_PREFIX, ASCII letters compared without
// regard to case (independent of the locale).
inline bool starts_with_nocase(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (size_t i = 0; i < lower_prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != lower_prefix[i]) return false;
  }
  return true;
}

// ---- files by UTF-16 name -------------------------------------------------

// All files are raw bytes.  Results: descriptor or -1.
int open_read(const char16_t* name);
// Reading and writing; created with MODE when missing, never truncated.
int open_read_write(const char16_t* name, bool create, int mode);
// The same for a file the library keeps under a name of its own: a name
// that is a symbolic link is refused, so that a link planted under that
// name never makes the library create or write the file it points to.
int open_read_write_no_link(const char16_t* name, bool create, int mode);
// Creates a new file exclusively (owner read and write) from TEMPLATE,
// whose last six characters are "XXXXXX"; they are replaced by a fresh
// unique text (io().create_unique).  The descriptor with NAME set, or -1
// (NAME untouched).
int create_unique(std::u16string_view name_template, std::u16string& name);

ssize_t read_some(int fd, void* buf, size_t n);  // one read, EINTR retried
// Reads until N bytes or the end: the count, or -1 on error.
ssize_t read_full(int fd, void* buf, size_t n);
// Reads up to N bytes at OFFSET without moving the file position, so that
// threads may read one descriptor at once: the count (short at the end),
// or -1 with errno.
ssize_t read_at(int fd, void* buf, size_t n, int64_t offset);
// Writes all N bytes; false on error or when the file takes none.
bool write_full(int fd, const void* buf, size_t n);
off_t seek(int fd, off_t offset, int whence);
int64_t size_of(int fd);  // -1 when it cannot be learnt
void close_fd(int fd);

bool exists(const char16_t* name);
bool exists_utf8(const char* path);
int64_t size_by_name(const char16_t* name);  // -1 when missing
// Clears the read-only state (owner write permission) when set, then
// deletes.  False when the file is missing or cannot be deleted.
bool delete_file(const char16_t* name);
bool is_read_only(const char16_t* name);
bool set_read_only(const char16_t* name, bool read_only);

// What a name or an open descriptor is.
enum class FileKind { kMissing, kRegular, kDirectory, kFifo, kCharacterDevice, kOther };
FileKind kind_of(int fd);
// LINKS_FOLLOWED false: a symbolic link is kOther rather than its target.
FileKind kind_by_name(const char16_t* name, bool links_followed = true);
// Opens an existing file for writing, neither created nor truncated (a
// FIFO or a device named as an output).
int open_write_existing(const char16_t* name);
// Renames FROM to TO.  REPLACE false refuses a TO that exists (EEXIST),
// atomically where the system can; on Windows a read-only TO is not
// replaced either (EACCES).  False with errno on failure.
bool rename_file(const char16_t* from, const char16_t* to, bool replace);
// A file made by create_unique that ends up the user's gets the permissions
// of an ordinary new file (POSIX: 0666 less the umask; nothing on Windows).
void make_ordinary(int fd);
// A nameless temporary file in DIRECTORY (UTF-8), gone when closed: the
// descriptor, or -1 with errno.
int create_temporary(const std::string& directory);
// Makes a new directory that only its owner may use from PATH_TEMPLATE
// (UTF-8), whose last six characters are "XXXXXX": they are replaced in
// place by the name made.  False with errno.
bool make_unique_directory(std::string& path_template);
// Where temporary files go: $TMPDIR or /tmp; on Windows GetTempPathW.
// No trailing separator.
std::string temporary_directory();

// The working directory.
bool change_directory(const char16_t* name);
// The working directory at construction, returned to by restore() (POSIX:
// by descriptor, so that a rename meanwhile does not matter).
class SavedDirectory {
 public:
  SavedDirectory();
  ~SavedDirectory();
  SavedDirectory(const SavedDirectory&) = delete;
  SavedDirectory& operator=(const SavedDirectory&) = delete;
  bool valid() const;
  bool restore() const;

 private:
  int fd_ = -1;
  std::u16string path_;
};

// Names (without directory part) of the entries matching PATTERN, whose
// last path component may hold '*' and '?'.  Only regular files.
std::vector<std::u16string> find_files(std::u16string_view pattern);

// RAII owner of a file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) close_fd(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Opens the small configuration file PATH (UTF-8) for reading, without
// ever blocking on it (a FIFO in its place must not hang the caller).
// -1 with errno (ENOENT or ENOTDIR: there is no such file) on failure.
int open_config(const char* path);
// What is known of the file open on FD: whether it is a regular file, and
// whether others than its owner may read it (POSIX: group or other mode
// bits; Windows: an entry of its access list that grants reading to
// everyone, all users, authenticated users, guests or anonymous logons).
struct FileAccess {
  bool regular = false;
  bool others_may_read = false;
};
bool file_access(int fd, FileAccess& out);

// ---- memory ---------------------------------------------------------------

// Hints that a large heap block about to be filled be backed by huge pages,
// which saves most of the page faults of its first touch.  The block stays
// an ordinary malloc block; small blocks and refusals are ignored.
void advise_large_block(void* block, size_t size);

// ---- time -----------------------------------------------------------------

// FORMAT (strftime) applied to WHEN broken down in UTC.
std::string format_utc(std::time_t when, const char* format);
std::time_t now();

// ---- sockets --------------------------------------------------------------

// The text of ERROR, an errno value, including those that the platform
// layer maps socket failures to (Windows' C run time knows no text for
// EADDRINUSE and its kin).
std::string error_text(int error);

// Starts the system's socket library once per process (Winsock); nothing
// to do elsewhere.  Safe to call from any thread, any number of times.
void start_sockets();
ssize_t sock_recv(int sock, void* buf, size_t n);
ssize_t sock_send(int sock, const void* buf, size_t n);
// The table's send_file, EINTR retried; -1 with ENOSYS when the table has
// none.
ssize_t sock_send_file(int sock, int fd, int64_t offset, size_t n);
bool sock_can_send_file();
void sock_close(int sock);
// Two connected stream sockets (POSIX: a socket pair; Windows: a loopback
// connection); false with errno.
bool sock_pair(int (&socks)[2]);
// Ends sending on SOCK, and receiving too when BOTH.
void sock_shutdown(int sock, bool both);
// True when the local IPv4/IPv6 address of SOCK can be had.
bool sock_local_address(int sock);
// Sets receive and send time-outs on SOCK (0 or less: none).
bool sock_set_timeouts(int sock, std::chrono::milliseconds timeout);
// True when ERROR, the errno of a failed sock_recv or sock_send, says that
// the socket's time-out ran out.
bool sock_timed_out(int error);
// True when both the receive and the send time-out of SOCK are set.
bool sock_has_timeouts(int sock);
// True when a receive on SOCK would not wait now (bytes, a close or an
// error are in).  Never waits itself.
bool sock_readable_now(int sock);
// Ends every wait on SOCK, now and later: a receive gives the end of the
// stream or an error, a send an error.  The socket stays open.  Safe in a
// signal handler and from another thread.
void sock_interrupt(int sock);

// How a connect, or one address of it, ended.
// resolve_timed_out: the name lookup had not answered when the time ran out.
enum class ConnectOutcome { connected, resolve, refused, timed_out, failed, resolve_timed_out };
struct ConnectAttempt {
  char address[48];  // numeric, as the system prints it
  ConnectOutcome outcome;
};
// What one tcp_connect met: its outcome and the first addresses tried, in
// order.  Fixed in size, so that keeping it allocates nothing.
struct ConnectTrace {
  ConnectOutcome outcome = ConnectOutcome::failed;
  size_t count = 0;
  ConnectAttempt attempts[8];
  void add(const char* address, ConnectOutcome result);
};

// Opens a TCP connection to HOST (UTF-8 name or address) and PORT, trying
// every IPv4 and IPv6 address of the name in turn.  The name lookup and all
// the addresses together keep within TIMEOUT: a lookup that has not
// answered by then is abandoned (resolve_timed_out; it ends on a thread of
// its own).  The connected, blocking socket (TCP_NODELAY, not inherited),
// or -1 for an empty host, a port outside 1..65535, a name that does not
// resolve in time or no address answering in time.  TRACE, when given,
// receives the outcome and the addresses tried.
int tcp_connect(const std::string& host, int port, std::chrono::milliseconds timeout,
                ConnectTrace* trace = nullptr);
// For tests: name lookups of tcp_connect from now on ask the name server
// at IPV4:PORT instead of the system's (nullptr: the system's again).
// False for a malformed address, or where lookups cannot be redirected
// (Windows).
bool set_test_name_server(const char* ipv4, int port);
// The connect outcome that the errno of a failed connect stands for.
ConnectOutcome connect_outcome_of(int error);

// ---- process --------------------------------------------------------------

// The separator between a directory and a name in paths of this system.
#if defined(_WIN32)
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif
// True when C ends a directory part in a path of this system: '/' on
// POSIX; '\\', '/' and the drive's ':' on Windows.
bool is_path_separator(char16_t c);
// The position of the last character of PATH that ends its directory part
// (is_path_separator), or npos when it has none.
size_t last_separator(std::u16string_view path);
// DIR and NAME joined by kPathSeparator, none added when DIR ends in a
// separator already; NAME alone when DIR is empty.  The paths the library
// and the command make, show and pass to the system are joined so.
std::string join_path(std::string_view dir, std::string_view name);
// Directory of the running executable (from /proc/self/exe, or
// GetModuleFileNameW), without a trailing separator; empty when unknown.
std::string program_directory();
// Directory of the shared object that holds ADDRESS; empty when unknown.
std::string module_directory(const void* address);
const char* env(const char* name);
// The program's arguments in UTF-8, converted once at start: ARGV as it is
// on POSIX; on Windows the UTF-16 command line (GetCommandLineW), since
// ARGV there went through the ANSI code page and lost what it lacks.
std::vector<std::string> program_arguments(int argc, char** argv);
// Where this system keeps the configuration file NAME of zul (for example
// "proxy.conf"), most specific first.  POSIX: $XDG_CONFIG_HOME/zul/NAME
// (an absolute XDG_CONFIG_HOME only) or ~/.config/zul/NAME, then
// /etc/zul/NAME.  Windows: %APPDATA%\zul\NAME (an absolute APPDATA only),
// then NAME in the program's directory.
std::vector<std::string> config_places(const char* name);

// Run-time loading.
void* load_library(const char* path);
void* find_symbol(void* library, const char* name);

// Runs BODY on a new thread that nobody joins.  On Windows the thread holds
// a reference to the module (DLL or program) whose code it runs until its
// last instruction there, so a library unloaded while such a thread is
// still at work stays mapped until the thread ends.  False when no thread
// could be made (BODY is then not run).
bool start_detached_thread(std::function<void()> body);

// ---- the console and the user's requests ---------------------------------

// True when the standard stream FD (0, 1 or 2) is a terminal (a console
// window on Windows).
bool is_terminal(int fd);
// Makes the standard streams carry bytes unchanged (Windows: binary mode,
// without which a newline written becomes two bytes; nothing elsewhere).
void raw_standard_streams();
// A write to a peer that went away gives an error rather than ending the
// process (SIGPIPE ignored; Windows has no such signal).
void ignore_broken_pipes();

// A handler for a request of the user.  It runs in a signal handler (POSIX)
// or on a thread of the system's own (Windows), so it does only
// async-signal-safe work: set a flag, write a byte to a pipe.
using RequestHandler = void (*)();
// The user asks to stop: SIGINT or SIGTERM on POSIX; Ctrl-C, Ctrl-Break or
// the console window closing on Windows.  A blocking wait is interrupted
// (EINTR) rather than resumed.  nullptr restores the default (the process
// ends).
void on_stop_request(RequestHandler handler);
// The user asks to reload the configuration: SIGHUP on POSIX, where waits
// are resumed; Windows has no such request and ignores this.  nullptr
// restores the default.
void on_reload_request(RequestHandler handler);

// ---- the system's proxy discovery ---------------------------------------

// Starts the system's own proxy discovery by configuration script, where
// the system has one (Windows: WinHTTP, loaded at run time, with a session
// whose time-outs are 10 s to resolve, 10 s to connect, 5 s to send and
// 5 s to receive).  False where there is none or it cannot start; the
// caller then uses the discovery module.  Called once per process.
bool start_system_proxy_lookup();
// Asks it for the proxies of TARGET_URL (UTF-8) by the script at
// SCRIPT_URL (UTF-8), with a logon by the user's own credentials when
// AUTO_LOGON.  True with PROXY_LIST (LIST_SIZE bytes) holding the answer's
// proxy text (empty: direct, or an answer that does not fit), or false
// with *ERROR the system's error code.
bool system_proxy_for_url(const char* script_url, const char* target_url, bool auto_logon,
                          char* proxy_list, size_t list_size, int* error);

}  // namespace zul::platform
