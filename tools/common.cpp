#include "common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "platform/platform.h"

namespace fs = std::filesystem;

namespace zul::tool {

namespace {
std::string g_prefix = "zul";
}

const std::string& program_prefix() { return g_prefix; }
void set_program_prefix(std::string prefix) { g_prefix = std::move(prefix); }

namespace {
std::atomic<bool> g_warnings_silenced{false};
}  // namespace

void silence_warnings() { g_warnings_silenced = true; }

void warn(const std::string& text) {
  if (g_warnings_silenced) return;
  std::string line = g_prefix + ": warning: " + text + "\n";
  std::fputs(line.c_str(), stderr);
}

void set_file_name(char16_t (&field)[256], const std::string& name) {
  std::u16string u = to_utf16(name);
  if (u.size() >= 256) throw Failure(name + ": path too long for an object slot (255 units at most)");
  std::memset(field, 0, sizeof field);
  std::memcpy(field, u.data(), u.size() * sizeof(char16_t));
}

std::string errno_text(int err) { return std::strerror(err); }

std::string absolute_path(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  return ec ? path : p.lexically_normal().string();
}

std::vector<uint8_t> read_whole_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Failure(path + ": " + errno_text(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = errno;
    ::close(fd);
    throw Failure(path + ": " + (S_ISDIR(st.st_mode) ? std::string("is a directory") : errno_text(err)));
  }
  std::vector<uint8_t> bytes;
  bytes.reserve(size_t(st.st_size));
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      throw Failure(path + ": " + errno_text(err));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
  }
  ::close(fd);
  return bytes;
}

namespace {

// A new file from NAME (ending in XXXXXX) with the mode an ordinary new
// file gets; NAME receives the name made.
int make_temporary(std::string& name) {
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back('\0');
  int fd = mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  name = buf.data();
  // mkostemp makes the file private; give it the mode an ordinary new file gets.
  mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  return fd;
}

// The file a chain of symbolic links from PATH ends at (which may not
// exist); PATH itself when it is no link.  Gives up after 40 links, as the
// system does.
std::string follow_links(const std::string& path) {
  fs::path at(path);
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(at, ec))) return at.string();
    fs::path to = fs::read_symlink(at, ec);
    if (ec) return at.string();
    at = to.is_absolute() ? to : at.parent_path() / to;
  }
  throw Failure(path + ": " + errno_text(ELOOP));
}

}  // namespace

PendingFile::PendingFile(const std::string& path, bool no_clobber) : path_(path), no_clobber_(no_clobber) {
  if (path == "-") {
    fd_ = STDOUT_FILENO;
    return;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && no_clobber)
    throw Failure(path + ": exists; not replaced (--no-clobber)");
  target_ = follow_links(path);
  if (::stat(target_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode))
      throw Failure(path + ": " + (S_ISDIR(st.st_mode) ? std::string("is a directory")
                                                         : std::string("not a regular file, FIFO or character device")));
    fd_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) throw Failure(path + ": " + errno_text(errno));
    owned_ = true;
    return;
  }
  fs::path p(target_);
  fs::path dir = p.parent_path();
  temp_ = (dir.empty() ? std::string() : dir.string() + "/") + "." + p.filename().string() + ".zul-XXXXXX";
  fd_ = make_temporary(temp_);
  if (fd_ < 0) {
    temp_.clear();
    throw Failure(path + ": " + errno_text(errno));
  }
  owned_ = true;
}

PendingFile::~PendingFile() {
  if (owned_ && fd_ >= 0) ::close(fd_);
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

void PendingFile::commit() {
  int fd = fd_;
  bool owned = owned_;
  fd_ = -1;
  owned_ = false;
  if (owned && ::close(fd) != 0) throw Failure(path_ + ": " + errno_text(errno));
  if (temp_.empty()) return;
  // Without clobbering, a file that appeared meanwhile is not replaced.
  int rc = no_clobber_ ? ::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE)
                       : ::rename(temp_.c_str(), target_.c_str());
  if (rc != 0) {
    int err = errno;
    throw Failure(path_ + ": " + (err == EEXIST ? std::string("exists; not replaced (--no-clobber)") : errno_text(err)));
  }
  temp_.clear();
}

void write_file_replacing(const std::string& path, std::span<const uint8_t> bytes, bool no_clobber) {
  PendingFile out(path, no_clobber);
  if (!bytes.empty() && !platform::write_full(out.fd(), bytes.data(), bytes.size()))
    throw Failure(path + ": " + errno_text(errno));
  out.commit();
}

namespace {
std::string temporary_template(const char* stem) {
  const char* base = std::getenv("TMPDIR");
  return std::string(base && *base ? base : "/tmp") + "/" + stem + "-XXXXXX";
}
}  // namespace

TemporaryFile::TemporaryFile() {
  std::string name = temporary_template("zul-spool");
  fd_ = make_temporary(name);
  if (fd_ < 0) throw Failure(name + ": " + errno_text(errno));
  ::unlink(name.c_str());
}

TemporaryFile::~TemporaryFile() {
  if (fd_ >= 0) ::close(fd_);
}

uint64_t TemporaryFile::copy_to(int output, const std::string& shown) {
  if (platform::seek(fd_, 0, SEEK_SET) != 0) throw Failure("temporary file: " + errno_text(errno));
  uint8_t buf[65536];
  uint64_t total = 0;
  for (;;) {
    ssize_t n = platform::read_some(fd_, buf, sizeof buf);
    if (n < 0) throw Failure("temporary file: " + errno_text(errno));
    if (n == 0) return total;
    if (!platform::write_full(output, buf, size_t(n))) throw Failure(shown + ": " + errno_text(errno));
    total += uint64_t(n);
  }
}

InputFile::InputFile(const std::string& name) : path_(name), name_(name) {
  if (name != "-") return;
  name_ = "standard input";
  path_ = temporary_template("zul-stdin");
  int fd = make_temporary(path_);
  if (fd < 0) throw Failure(path_ + ": " + errno_text(errno));
  spooled_ = true;
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = platform::read_some(STDIN_FILENO, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0 || !platform::write_full(fd, buf, size_t(n))) {
      int err = errno;
      ::close(fd);
      throw Failure(std::string(n < 0 ? "standard input: " : path_ + ": ") + errno_text(err));
    }
  }
  if (::close(fd) != 0) throw Failure(path_ + ": " + errno_text(errno));
}

InputFile::~InputFile() {
  if (spooled_) ::unlink(path_.c_str());
}

namespace {
std::string format_utc(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm tm {};
  gmtime_r(&now, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}
}  // namespace

std::string object_version_text() { return std::string(10, '0') + format_utc("%y%m%d%H%M"); }
std::string utc_timestamp() { return format_utc("%Y-%m-%dT%H:%M:%SZ"); }

std::string printable(std::string_view text, size_t limit) {
  std::string out;
  size_t n = std::min(text.size(), limit);
  for (size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(char(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  if (text.size() > limit) out += "...";
  return out;
}

bool is_known_type(std::string_view type) {
  if (type.size() != 4) return false;
  char code[5] = {type[0], type[1], type[2], type[3], 0};
  return std::strcmp(ZUL_get_object_desc(code), "Description") != 0;
}

bool is_resumable_type(std::string_view type) {
  return type == "DFSC" || type == "MOTB" || type == "MOTC" || type == "PICA";
}

DirectoryGuard::DirectoryGuard() : fd_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (fd_ < 0) throw Failure("current directory: " + errno_text(errno));
}

DirectoryGuard::~DirectoryGuard() {
  if (fchdir(fd_) != 0) warn("cannot return to the starting directory: " + errno_text(errno));
  ::close(fd_);
}

void DirectoryGuard::enter(const std::string& dir) const {
  if (chdir(dir.c_str()) != 0) throw Failure(dir + ": " + errno_text(errno));
}

void ensure_directory(const std::string& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return;
  if (fs::exists(dir, ec)) throw Failure(dir + ": not a directory");
  fs::create_directories(dir, ec);
  if (ec) throw Failure(dir + ": " + ec.message());
}

}  // namespace zul::tool
