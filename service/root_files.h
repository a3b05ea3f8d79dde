// The served root as a directory descriptor: every file is opened beneath
// it by name, and a symbolic link is never followed (Linux openat).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zul::service {

// What identifies one state of a file: a change of either means it must
// be validated again.
struct FileStamp {
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  uint64_t inode = 0;
  bool operator==(const FileStamp&) const = default;
};

class RootDir {
 public:
  // Opens PATH as a directory; throws std::runtime_error naming it.
  explicit RootDir(const std::string& path);
  ~RootDir();
  RootDir(const RootDir&) = delete;
  RootDir& operator=(const RootDir&) = delete;

  // Names of the entries, "." and ".." left out, sorted.
  std::vector<std::string> names() const;
  // Opens NAME for reading: a regular file directly in the root, never
  // through a symbolic link.  The descriptor, or -1 with errno set (ELOOP
  // for a link, EINVAL for anything but a regular file).
  int open_file(const std::string& name) const;
  // The stamp of NAME as it is now (the link itself for a link); nothing
  // when it is gone.  IS_REGULAR tells whether it is a regular file.
  std::optional<FileStamp> stamp(const std::string& name, bool* is_regular) const;

 private:
  int fd_ = -1;
};

// The stamp of an open descriptor.
FileStamp stamp_of(int fd);
// Reads the whole descriptor from offset 0 (at most LIMIT bytes); nothing
// when it cannot be read or is larger.
std::optional<std::vector<uint8_t>> read_descriptor(int fd, uint64_t limit);

}  // namespace zul::service
