// Kinds of file, renames, temporary files and the working directory.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/platform.h"

namespace zul::platform {

namespace {
// Answers what a name or descriptor refers to, and renames, creates and enters files and
// directories. UTF-16 names become UTF-8 just before the system call, and null names are refused
// first. Both kind queries share one mode mapping and give kMissing when stat fails for whatever
// reason.
FileKind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::kRegular;
  if (S_ISDIR(mode)) return FileKind::kDirectory;
  if (S_ISFIFO(mode)) return FileKind::kFifo;
  if (S_ISCHR(mode)) return FileKind::kCharacterDevice;
  return FileKind::kOther;
}
}  // namespace

FileKind kind_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? kind_of_mode(st.st_mode) : FileKind::kMissing;
}

FileKind kind_by_name(const char16_t* name, bool links_followed) {
  struct stat st {};
  if (name == nullptr) return FileKind::kMissing;
  std::string path = to_utf8(name);
  int rc = links_followed ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  return rc == 0 ? kind_of_mode(st.st_mode) : FileKind::kMissing;
}

int open_write_existing(const char16_t* name) {
  if (name == nullptr) return -1;
  // With neither O_CREAT nor O_TRUNC, a missing file fails and the old contents stay.
  return io().open(to_utf8(name).c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY, 0);
}

bool rename_file(const char16_t* from, const char16_t* to, bool replace) {
  if (from == nullptr || to == nullptr) {
    errno = EINVAL;
    return false;
  }
  std::string a = to_utf8(from), b = to_utf8(to);
  // RENAME_NOREPLACE lets the kernel test and rename in one step, so no other process can create
  // the target in between.
  return (replace ? ::rename(a.c_str(), b.c_str())
                  : ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE)) == 0;
}

void make_ordinary(int fd) {
  // The umask can be read only by setting it, hence the second call that puts it back. A umask of
  // 022 gives mode 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
}

bool make_unique_directory(std::string& path_template) {
  if (path_template.size() < 6 || path_template.compare(path_template.size() - 6, 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return false;
  }
  // mkdtemp writes the chosen letters over the X's, so the caller's string then holds the real
  // name.
  return ::mkdtemp(path_template.data()) != nullptr;
}

int create_temporary(const std::string& directory) {
  std::u16string name;
  int fd = create_unique(to_utf16(directory + "/zul-spool-XXXXXX"), name);
  // Unlinked at once, the file lives on until its last descriptor is closed and leaves nothing to
  // clean up.
  if (fd >= 0) ::unlink(to_utf8(name).c_str());
  return fd;
}

std::string temporary_directory() {
  const char* base = std::getenv("TMPDIR");
  return base && *base ? base : "/tmp";
}

bool change_directory(const char16_t* name) {
  return name != nullptr && ::chdir(to_utf8(name).c_str()) == 0;
}

SavedDirectory::SavedDirectory() : fd_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
SavedDirectory::~SavedDirectory() {
  if (fd_ >= 0) ::close(fd_);
}
bool SavedDirectory::valid() const { return fd_ >= 0; }
bool SavedDirectory::restore() const { return fd_ >= 0 && ::fchdir(fd_) == 0; }

}  // namespace zul::platform
