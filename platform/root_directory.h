// A directory whose files are opened beneath it by name, never through a
// symbolic link or other reparse point, and the state of those files
// (POSIX: a directory descriptor with openat and fstatat; Windows: the
// directory held open by handle, its files opened with the reparse point
// itself rather than its target).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zul::platform {

// What identifies one state of a file: a change of any part means that it
// must be looked at again.
struct FileStamp {
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  uint64_t inode = 0;  // the file's number on its volume (Windows: its file index)
  bool operator==(const FileStamp&) const = default;
};

class RootDirectory {
 public:
  // Opens PATH (UTF-8) as a directory; throws std::runtime_error naming it.
  explicit RootDirectory(const std::string& path);
  ~RootDirectory();
  RootDirectory(const RootDirectory&) = delete;
  RootDirectory& operator=(const RootDirectory&) = delete;

  // Names (UTF-8) of the entries, "." and ".." left out, sorted.
  std::vector<std::string> names() const;
  // Opens NAME for reading: a regular file directly in the directory,
  // never through a link.  The descriptor, or -1 with errno set (ELOOP for
  // a link or reparse point, EINVAL for anything but a regular file or a
  // name with a separator).
  int open_file(const std::string& name) const;
  // The stamp of NAME as it is now (the link itself for a link); nothing
  // when it is gone.  IS_REGULAR tells whether it is a regular file.
  std::optional<FileStamp> stamp(const std::string& name, bool* is_regular) const;

 private:
  int fd_ = -1;          // POSIX: the directory's descriptor
  void* handle_ = nullptr;  // Windows: the directory's handle
  std::u16string path_;  // Windows: the directory's full name
};

// The stamp of an open descriptor.
FileStamp stamp_of(int fd);
// A name by which the file open on FD can be opened again, reaching that
// very file whatever its name in a directory now points at (Linux: its
// /proc/self/fd name; Windows: its final path).  Empty when there is none.
std::string reopen_name(int fd);
// Deletes the file NAME (UTF-8) that the caller holds open, for a file that
// should live on only through its descriptor: true when the name is gone
// now (POSIX); false where an open file keeps its name (Windows), and the
// caller deletes it once it is closed.
bool delete_while_open(const std::string& name);

}  // namespace zul::platform
