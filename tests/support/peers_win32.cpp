// The Windows half of the test support: working directories, loopback
// sockets (Winsock) and commands.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <winioctl.h>
#include <aclapi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>

#include "platform/platform.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace zul::test {

TempDir::TempDir() {
  // The shift binds tighter than the xor: the process id goes into the upper 32 bits, so two
  // processes that draw the same random value still start from different seeds.
  std::mt19937_64 rng(std::random_device{}() ^ uint64_t(::GetCurrentProcessId()) << 32);
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    fs::path candidate = base / ("zul-test-" + std::to_string(rng() % 1000000000u));
    std::error_code ec;
    // create_directory gives false, without an error, for a directory that exists already. A name
    // in use is thus passed over, not shared, and the loop draws another, up to 100 times.
    if (fs::create_directory(candidate, ec)) path_ = candidate.string();
  }
  if (path_.empty()) throw std::runtime_error("no temporary directory");
  previous_ = fs::current_path().string();
  fs::current_path(path_);
}

Listener::Listener() {
  // Winsock refuses socket calls until the process has started it, so this comes before the first
  // socket. The functions here that take an existing socket rely on this having been done.
  platform::start_sockets();
  // The no-inherit flag matters because run_program starts its children with handle inheritance
  // on: an inheritable socket would stay open in the child after it is closed here.
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s == INVALID_SOCKET || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s, 64) != 0)
    throw std::runtime_error("listen on loopback failed");
  int len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  // Socket handles are kept as int so that both platforms share one interface: the handle values
  // fit in 32 bits, and INVALID_SOCKET would become -1, which the destructor skips.
  fd = int(s);
  port = ntohs(addr.sin_port);
}

Listener::~Listener() {
  if (fd >= 0) ::closesocket(SOCKET(fd));
}

int Listener::accept_one(int timeout_ms) const {
  WSAPOLLFD p{};
  p.fd = SOCKET(fd);
  p.events = POLLRDNORM;
  // Anything but one ready socket, whether time-out or failure, gives -1, so the accept below runs
  // only when a connection has been announced.
  if (::WSAPoll(&p, 1, timeout_ms) != 1) return -1;
  SOCKET s = ::accept(SOCKET(fd), nullptr, nullptr);
  return s == INVALID_SOCKET ? -1 : int(s);
}

uint16_t local_port(int sock) {
  sockaddr_in addr{};
  int len = sizeof addr;
  if (::getsockname(SOCKET(sock), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

uint16_t peer_port(int sock) {
  sockaddr_in addr{};
  int len = sizeof addr;
  if (::getpeername(SOCKET(sock), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

// The listener's destructor has closed the port by the time the caller has its number, so it can
// be bound again but is not reserved.
uint16_t free_port() {
  Listener l;
  return l.port;
}

// Blocks until the connection is made or refused. The caller owns the socket and releases it with
// close_socket; on failure it is closed here and -1 returned.
int connect_loopback(uint16_t port) {
  platform::start_sockets();
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::closesocket(s);
    return -1;
  }
  return int(s);
}

namespace {

// WSAPoll gives the number of ready sockets, here 0 or 1, and SOCKET_ERROR on failure. Errors and
// hang-ups are reported unasked and count as ready.
int poll_for(int sock, short events, int timeout_ms) {
  WSAPOLLFD p{};
  p.fd = SOCKET(sock);
  p.events = events;
  int r = ::WSAPoll(&p, 1, timeout_ms);
  return r < 0 ? -1 : r;
}

}  // namespace

int poll_readable(int sock, int timeout_ms) { return poll_for(sock, POLLRDNORM, timeout_ms); }
int poll_writable(int sock, int timeout_ms) { return poll_for(sock, POLLWRNORM, timeout_ms); }

bool wait_for_port(uint16_t port, int timeout_ms) {
  // Only the pauses are counted, not the time the connection attempts take, so the real wait can
  // be longer than TIMEOUT_MS.
  for (int waited = 0; waited < timeout_ms; waited += 20) {
    int s = connect_loopback(port);
    if (s >= 0) {
      ::closesocket(SOCKET(s));
      return true;
    }
    ::Sleep(20);
  }
  return false;
}

std::string unix_path(const std::string& windows_path) {
  // wine's own export; the result is a block of the process heap.
  using Convert = char*(__cdecl*)(const wchar_t*);
  // Looked up once and kept. The export is missing on real Windows, so the result there is always
  // empty; run_script takes that as a failure, grant_only as nothing more to do.
  static const auto convert = reinterpret_cast<Convert>(reinterpret_cast<void (*)()>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (convert == nullptr) return {};
  const std::wstring wide = fs::path(windows_path).wstring();
  char* unix_name = convert(wide.c_str());
  if (unix_name == nullptr) return {};
  std::string out = unix_name;
  ::HeapFree(::GetProcessHeap(), 0, unix_name);
  return out;
}

namespace {

// One argument of a Windows command line, as the receiving side splits it
// (backslashes are literal unless they precede a quote).
std::wstring windows_quote(const std::wstring& arg) {
  std::wstring out = L"\"";
  // The number of backslashes directly before the current character. They are already in OUT, so
  // the steps below add only the extra ones.
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
    } else {
      // For a\"b one backslash is already out and two more are added, giving a\\\"b: the receiver
      // reads the pairs as one backslash and the last as the escape of the quote.
      if (c == L'"') out.append(slashes + 1, L'\\');
      slashes = 0;
    }
    out += c;
  }
  out.append(slashes, L'\\');
  return out + L"\"";
}

// A file of the temporary directory that no other call uses.
std::string scratch_name(const char* what) {
  // The process id keeps processes apart and the atomic counter the threads and calls of one
  // process. Only the name is made here, no file.
  static std::atomic<unsigned> counter{0};
  return (fs::temp_directory_path() / ("zul-linux-" + std::to_string(::GetCurrentProcessId()) +
                                       "-" + std::to_string(counter++) + "." + what))
      .string();
}

// Runs SCRIPT in the working directory; its exit status, or -1 when it
// could not start or did not end within 120 s.
int run_script(const std::string& script) {
  const std::string status = scratch_name("status");
  const std::string status_unix = unix_path(status);
  const std::string here = unix_path(fs::current_path().string());
  // Without wine's path conversion there is no shell to hand the script to, so this fails at once
  // instead of waiting for a status that cannot come.
  if (status_unix.empty() || here.empty()) return -1;
  // The status appears whole: written beside it, then renamed.
  const std::string wrapped = "cd " + shell_quote(here) + " && { " + script + "\n}; echo $? > " +
                              shell_quote(status_unix + ".tmp") + " && mv " +
                              shell_quote(status_unix + ".tmp") + " " + shell_quote(status_unix);
  // A failed cd skips the braces but still reaches the echo, so its status is reported without a
  // wait. The newline before the closing brace lets SCRIPT end in a comment. A script that calls
  // exit itself leaves the shell before the status is written, and the loop below runs to its end.
  if (!start_linux(wrapped)) return -1;
  // Looks every 10 ms. Giving up does not stop the script, which may still write its files later.
  for (int waited = 0; waited < 120000; waited += 10) {
    if (fs::exists(status)) {
      const std::string text = read_text(status);
      std::error_code ec;
      fs::remove(status, ec);
      // The rename makes a half-written number impossible to see, so an empty text means that the
      // status could not be read or was not written.
      return text.empty() ? -1 : std::atoi(text.c_str());
    }
    ::Sleep(10);
  }
  return -1;
}

}  // namespace

// wine starts a Unix program named by its Z: path, but hands it neither the
// pipes nor a process handle to wait on: the script brings its own
// redirections, and its end is seen in the files it writes.
bool start_linux(const std::string& script) {
  // CreateProcessW may write into the command line it is given, so this must be a string of our
  // own and not a constant.
  std::wstring line = L"sh -c " + windows_quote(fs::path(script).wstring());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(L"Z:\\bin\\sh", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &si, &pi))
    return false;
  if (pi.hProcess != nullptr) ::CloseHandle(pi.hProcess);
  if (pi.hThread != nullptr) ::CloseHandle(pi.hThread);
  // True says only that the shell was started; how the script ended is not known here.
  return true;
}

int run(const std::string& command) { return run_script(command); }

std::string this_program() {
  std::wstring name(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, name.data(), DWORD(name.size()));
  // A path that does not fit is cut and reported with the full buffer size, so that case gives an
  // empty name rather than a wrong one.
  if (n == 0 || n >= name.size()) return {};
  name.resize(n);
  return fs::path(name).string();
}

// Starts the program directly, with no shell between: the arguments need only the quoting of
// windows_quote. A relative LOG is opened in the current directory of this process, not in
// WORK_DIR.
int run_program(const std::string& program, const std::vector<std::string>& args,
                const std::string& work_dir, const std::vector<std::pair<std::string, std::string>>& env,
                const std::string& log, int timeout_s) {
  std::wstring line = windows_quote(fs::path(program).wstring());
  for (const std::string& arg : args) line += L" " + windows_quote(fs::path(arg).wstring());
  // The TRUE makes the log handle inheritable; together with the TRUE given to CreateProcessW it
  // lets the child write to it.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out = ::CreateFileW(fs::path(log).wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return -1;
  // The child takes this process's environment: ENV is set here for the
  // time of the start, then put back.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const auto& [name, value] : env) {
    // The old value is copied before set_env, which may invalidate the pointer getenv gave. The
    // environment belongs to the whole process, so other threads see the new values until they are
    // put back.
    const char* old = std::getenv(name.c_str());
    saved.emplace_back(name, old == nullptr ? std::nullopt : std::optional<std::string>(old));
    set_env(name.c_str(), value);
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = out;
  si.hStdError = out;
  PROCESS_INFORMATION pi{};
  const std::wstring dir = fs::path(work_dir).wstring();
  const bool started = ::CreateProcessW(fs::path(program).wstring().c_str(), line.data(), nullptr, nullptr,
                                        TRUE, 0, nullptr, dir.c_str(), &si, &pi) != 0;
  // Runs whether or not the start succeeded, so a failed start leaves no changed variables behind.
  // A variable that did not exist before is removed.
  for (const auto& [name, old] : saved) {
    if (old) {
      set_env(name.c_str(), *old);
    } else {
      unset_env(name.c_str());
    }
  }
  ::CloseHandle(out);
  if (!started) return -1;
  // Stays at this value when the program is killed for running too long, so a time-out gives -1.
  DWORD status = DWORD(-1);
  // TIMEOUT_S 30 waits 30000 ms. Termination is not immediate, hence the second wait, of at most 5
  // s, for the process to be gone and its files closed.
  if (::WaitForSingleObject(pi.hProcess, DWORD(timeout_s) * 1000) != WAIT_OBJECT_0) {
    ::TerminateProcess(pi.hProcess, 1);
    ::WaitForSingleObject(pi.hProcess, 5000);
  } else {
    ::GetExitCodeProcess(pi.hProcess, &status);
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return status == DWORD(-1) ? -1 : int(status);
}

std::string run_output(const std::string& command) {
  const std::string out = scratch_name("out");
  const std::string out_unix = unix_path(out);
  if (out_unix.empty()) return {};
  // The inner braces send the output of a whole list such as "a; b" to the file, not just that of
  // its last command. The exit status is dropped, and on failure the text is whatever was written.
  run_script("{ " + command + "\n} > " + shell_quote(out_unix));
  std::string text = read_text(out);
  std::error_code ec;
  fs::remove(out, ec);
  return text;
}

std::string command_path(const std::string& path) { return unix_path(path); }

void set_env(const char* name, const std::string& value) { ::_putenv_s(name, value.c_str()); }
// An empty value removes the variable.
void unset_env(const char* name) { ::_putenv_s(name, ""); }
void close_socket(int sock) {
  if (sock >= 0) ::closesocket(SOCKET(sock));
}
bool shutdown_sending(int sock) { return ::shutdown(SOCKET(sock), SD_SEND) == 0; }

// Binary mode keeps the run time from translating line ends, so the bytes read are those written;
// the no-inherit flag keeps both ends out of child processes.
bool make_pipe(int fds[2]) { return ::_pipe(fds, 65536, _O_BINARY | _O_NOINHERIT) == 0; }

long send_some(int sock, const void* data, size_t n) {
  // Winsock takes the length as an int. The cap of 1 << 30 keeps a larger N from turning negative;
  // callers see a short count, which a send may give anyway.
  return ::send(SOCKET(sock), static_cast<const char*>(data), int(std::min<size_t>(n, 1u << 30)), 0);
}

long recv_some(int sock, void* data, size_t n) {
  // 0 means that the peer has ended its side, -1 an error; a request above 1 << 30 bytes is cut to
  // that size.
  return ::recv(SOCKET(sock), static_cast<char*>(data), int(std::min<size_t>(n, 1u << 30)), 0);
}

namespace {

bool set_int_option(int sock, int level, int option, int value) {
  return ::setsockopt(SOCKET(sock), level, option, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

// Winsock keeps socket time-outs as DWORD milliseconds.
bool timeout_ms(int sock, int option, long& ms) {
  DWORD value = 0;
  int len = sizeof value;
  if (::getsockopt(SOCKET(sock), SOL_SOCKET, option, reinterpret_cast<char*>(&value), &len) != 0)
    return false;
  ms = long(value);
  return true;
}

}  // namespace

bool set_receive_buffer(int sock, int bytes) { return set_int_option(sock, SOL_SOCKET, SO_RCVBUF, bytes); }
bool set_send_buffer(int sock, int bytes) { return set_int_option(sock, SOL_SOCKET, SO_SNDBUF, bytes); }
bool set_no_delay(int sock) { return set_int_option(sock, IPPROTO_TCP, TCP_NODELAY, 1); }

bool has_no_delay(int sock) {
  BOOL value = FALSE;
  int len = sizeof value;
  // A failed query gives false, just as an option that is switched off does.
  return ::getsockopt(SOCKET(sock), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&value), &len) == 0 &&
         value != FALSE;
}

bool set_reset_on_close(int sock) {
  // On with a time of 0: closesocket then discards unsent data and resets the connection, which
  // the peer sees as an error and not as a normal end.
  const linger abort_close{1, 0};
  return ::setsockopt(SOCKET(sock), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort_close),
                      sizeof abort_close) == 0;
}

bool sock_timeouts_ms(int sock, long& receive_ms, long& send_ms) {
  // The second query is skipped when the first fails, so use the two values only when this gives
  // true.
  return timeout_ms(sock, SO_RCVTIMEO, receive_ms) && timeout_ms(sock, SO_SNDTIMEO, send_ms);
}

bool inherited_by_children(int sock) {
  DWORD flags = 0;
  // The step through unsigned keeps the int from being sign-extended into the upper half of a
  // 64-bit handle. A handle that cannot be queried counts as not inherited.
  return ::GetHandleInformation(reinterpret_cast<HANDLE>(uintptr_t(unsigned(sock))), &flags) != 0 &&
         (flags & HANDLE_FLAG_INHERIT) != 0;
}

// Replaces the access list of PATH by a single entry with full access, for everyone or for the
// user this process runs as.
bool grant_only(const std::string& path, bool everyone) {
  // SID points into this buffer or into USER_BUFFER, so both must live until SetEntriesInAclW has
  // built the list from it.
  BYTE sid_buffer[SECURITY_MAX_SID_SIZE];
  DWORD sid_size = sizeof sid_buffer;
  PSID sid = sid_buffer;
  HANDLE token = nullptr;
  BYTE user_buffer[512];
  if (everyone) {
    if (!::CreateWellKnownSid(WinWorldSid, nullptr, sid, &sid_size)) return false;
  } else {
    DWORD size = 0;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    const bool ok = ::GetTokenInformation(token, TokenUser, user_buffer, sizeof user_buffer, &size);
    ::CloseHandle(token);
    if (!ok) return false;
    // The SID lies in USER_BUFFER behind the structure that points to it, so it stays valid after
    // the token is closed.
    sid = reinterpret_cast<TOKEN_USER*>(user_buffer)->User.Sid;
  }
  EXPLICIT_ACCESSW entry{};
  entry.grfAccessPermissions = GENERIC_ALL;
  entry.grfAccessMode = SET_ACCESS;
  entry.grfInheritance = NO_INHERITANCE;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entry.Trustee.ptstrName = static_cast<LPWSTR>(sid);
  PACL acl = nullptr;
  // With no old list given, the new one holds this entry alone.
  if (::SetEntriesInAclW(1, &entry, nullptr, &acl) != ERROR_SUCCESS) return false;
  std::wstring wide = fs::path(path).wstring();
  // The protected flag cuts off the entries inherited from the directory; without it those could
  // still let other users in.
  const DWORD r = ::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                          DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                          nullptr, nullptr, acl, nullptr);
  ::LocalFree(acl);
  if (r != ERROR_SUCCESS) return false;
  // wine keeps no list of its own: it makes one from the Unix mode bits,
  // owner and everyone, so the mode says the same there.
  const std::string unix_name = unix_path(path);
  // An empty name means that this is not wine and the list alone counts. Under wine a failed chmod
  // makes the whole call fail, though the list has been set by then.
  return unix_name.empty() || run("chmod " + std::string(everyone ? "644 " : "600 ") + shell_quote(unix_name)) == 0;
}

bool make_owner_only(const std::string& path) { return grant_only(path, false); }

bool under_valgrind() { return false; }  // valgrind does not run Windows programs

// The C run time's way to grow a file refuses sizes past the disk's free
// space; a sparse file marked as such and grown by its end needs none.
bool make_sparse_file(const std::string& path, uint64_t size) {
  const std::u16string name = platform::to_utf16(path);
  // Share mode 0 keeps others from opening the file until it has its size; one that exists is
  // emptied first.
  HANDLE file = ::CreateFileW(reinterpret_cast<const wchar_t*>(name.c_str()), GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD returned = 0;
  ::DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);  // best effort
  LARGE_INTEGER end;
  end.QuadPart = LONGLONG(size);
  // SetEndOfFile cuts or grows the file to the current position, so the move must come first; no
  // data is written.
  const bool made = ::SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && ::SetEndOfFile(file);
  ::CloseHandle(file);
  return made;
}

}  // namespace zul::test
