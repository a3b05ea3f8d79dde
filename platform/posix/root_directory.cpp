// The root as a directory descriptor: openat with O_NOFOLLOW, fstatat
// without following links, /proc/self/fd names for files held open.
#include "platform/root_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace zul::platform {

namespace {

// Lists, opens and stamps the entries of one directory through a descriptor held for the object's
// life, so lookups stay with that directory even if its path is renamed. Stamps taken by name and
// by descriptor share one conversion and can be compared.
FileStamp stamp_from(const struct stat& st) {
  FileStamp s;
  s.size = uint64_t(st.st_size);
  s.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.inode = uint64_t(st.st_ino);
  return s;
}

}  // namespace

RootDirectory::RootDirectory(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error(path + ": " + std::strerror(errno));
}

RootDirectory::~RootDirectory() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> RootDirectory::names() const {
  std::vector<std::string> out;
  // A fresh open has its own read position, which a dup would share with fd_, so each listing
  // starts at the beginning. closedir closes this descriptor and leaves fd_ open.
  int dup_fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup_fd < 0) return out;
  DIR* dir = ::fdopendir(dup_fd);
  if (dir == nullptr) {
    ::close(dup_fd);
    return out;
  }
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(std::move(name));
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

int RootDirectory::open_file(const std::string& name) const {
  // O_NOFOLLOW guards only the last component, so names with a slash are refused. ".." passes here
  // but fails the regular-file test below.
  if (name.empty() || name.find('/') != std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  // O_NONBLOCK: a FIFO planted in the root must not hang the open.
  int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st {};
  // Checking the open descriptor, not the name, rules out a swap between check and use.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  // O_NONBLOCK was needed only for the open; the caller gets a blocking descriptor.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

std::optional<FileStamp> RootDirectory::stamp(const std::string& name, bool* is_regular) const {
  struct stat st {};
  // A symbolic link is stamped itself, with is_regular false. On failure is_regular is left
  // untouched.
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (is_regular) *is_regular = S_ISREG(st.st_mode);
  return stamp_from(st);
}

FileStamp stamp_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  return stamp_from(st);
}

std::string reopen_name(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool delete_while_open(const std::string& name) { return ::unlink(name.c_str()) == 0; }

}  // namespace zul::platform
