// Files by UTF-16 name on POSIX systems: the name is opened as UTF-8.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"

namespace zul::platform {

// Opens, measures and changes files by name, converting UTF-16 to UTF-8 on the way. Opens go
// through the io() table, while the queries and mode changes call the system directly. A null name
// counts as a failure and never reaches the conversion.
int open_read(const char16_t* name) {
  if (name == nullptr) return -1;
  return io().open(to_utf8(name).c_str(), O_RDONLY, 0);
}

int open_read_write(const char16_t* name, bool create, int mode) {
  if (name == nullptr) return -1;
  return io().open(to_utf8(name).c_str(), O_RDWR | (create ? O_CREAT : 0), mode);
}

int open_read_write_no_link(const char16_t* name, bool create, int mode) {
  if (name == nullptr) return -1;
  // O_NOFOLLOW refuses a link only as the last component; links in the directories before it are
  // still followed.
  return io().open(to_utf8(name).c_str(), O_RDWR | O_NOFOLLOW | (create ? O_CREAT : 0), mode);
}

int64_t size_of(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  return int64_t(st.st_size);
}

bool exists(const char16_t* name) {
  return name != nullptr && ::access(to_utf8(name).c_str(), F_OK) == 0;
}

bool exists_utf8(const char* path) { return path != nullptr && ::access(path, F_OK) == 0; }

int64_t size_by_name(const char16_t* name) {
  struct stat st;
  if (name == nullptr || ::stat(to_utf8(name).c_str(), &st) != 0) return -1;
  return int64_t(st.st_size);
}

bool is_read_only(const char16_t* name) {
  struct stat st;
  // Tests the owner's write bit, not whether this process may write. A missing file is not
  // read-only.
  return name != nullptr && ::stat(to_utf8(name).c_str(), &st) == 0 && (st.st_mode & S_IWUSR) == 0;
}

bool set_read_only(const char16_t* name, bool read_only) {
  struct stat st;
  if (name == nullptr) return false;
  std::string path = to_utf8(name);
  if (::stat(path.c_str(), &st) != 0) return false;
  mode_t mode = st.st_mode & 07777;
  // Setting and clearing are not symmetric: 0664 becomes 0444, and then 0644, since only the owner
  // gets the write bit back.
  mode = read_only ? (mode & ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH)) : (mode | S_IWUSR);
  return ::chmod(path.c_str(), mode) == 0;
}

bool delete_file(const char16_t* name) {
  if (name == nullptr) return false;
  if (is_read_only(name)) set_read_only(name, false);
  return ::unlink(to_utf8(name).c_str()) == 0;
}

int open_config(const char* path) {
  if (path == nullptr) return -1;
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
  return io().open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK, 0);
}

bool file_access(int fd, FileAccess& out) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  out.regular = S_ISREG(st.st_mode);
  // Any group or other permission bit counts: 0640 gives true, 0600 false.
  out.others_may_read = (st.st_mode & 077) != 0;
  return true;
}

ssize_t read_at(int fd, void* buf, size_t n, int64_t offset) {
  size_t done = 0;
  auto* p = static_cast<uint8_t*>(buf);
  while (done < n) {
    // pread leaves the file position alone. If 100 bytes are wanted and 60 arrive, the next round
    // asks for 40 at offset + 60; a short total therefore means the end of the file.
    ssize_t r = ::pread(fd, p + done, n - done, off_t(offset) + off_t(done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    done += size_t(r);
  }
  return ssize_t(done);
}

}  // namespace zul::platform
