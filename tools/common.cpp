#include "common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

void warn(const std::string& text) {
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

PendingFile::PendingFile(const std::string& path) : path_(path) {
  fs::path p(path);
  fs::path dir = p.parent_path();
  std::string tmpl = (dir.empty() ? std::string() : dir.string() + "/") + "." +
                     p.filename().string() + ".zul-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  fd_ = mkostemp(buf.data(), O_CLOEXEC);
  if (fd_ < 0) throw Failure(path + ": " + errno_text(errno));
  temp_ = buf.data();
  // mkostemp makes the file private; give it the mode an ordinary new file gets.
  mode_t mask = umask(0);
  umask(mask);
  fchmod(fd_, 0666 & ~mask);
}

PendingFile::~PendingFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

void PendingFile::commit() {
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) throw Failure(path_ + ": " + errno_text(errno));
  if (::rename(temp_.c_str(), path_.c_str()) != 0) throw Failure(path_ + ": " + errno_text(errno));
  temp_.clear();
}

void write_file_replacing(const std::string& path, std::span<const uint8_t> bytes) {
  PendingFile out(path);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(out.fd(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Failure(path + ": " + errno_text(errno));
    done += size_t(n);
  }
  out.commit();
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
