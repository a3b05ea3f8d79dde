// The objects the service sends: object files of the root as they stand,
// and plain files that manifest.json names, packed at start-up.  Each is
// validated when it is taken in and again whenever its size or time
// changes; one that no longer passes is dropped with a log line.
#pragma once

#include <zul.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "root_files.h"

namespace zul::service {

// An open object file, closed when the last snapshot using it goes.  The
// library opens it again by its /proc/self/fd name, which reaches this very
// file and not whatever the root's name points at by then.
class HeldFile {
 public:
  explicit HeldFile(int fd);
  ~HeldFile();
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

struct CatalogueEntry {
  std::string name;          // file name in the root directory
  std::string type;          // type code
  uint32_t payload_len = 0;  // payload bytes as the object travels
  bool packed_here = false;  // a plain file that the service packed
  FileStamp stamp;           // the file's state when it was validated
  // The whole object in memory (small objects and packed plain files), or
  // the open file for a bulk object.
  std::shared_ptr<const std::vector<uint8_t>> bytes;
  std::shared_ptr<HeldFile> file;
  uint64_t object_size() const { return 128ull + payload_len; }
};

// One immutable state of the catalogue; requests hold the one they began
// with to their end.
struct CatalogueSnapshot {
  std::vector<CatalogueEntry> entries;
  uint64_t generation = 0;
  bool all_in_memory() const;
};

class Catalogue {
 public:
  using Warn = std::function<void(const std::string&)>;
  // Reads ROOT (throws std::runtime_error naming the file for a bad root
  // or manifest); WARN gets one line per file skipped or dropped.
  Catalogue(const std::string& root, uint64_t memory_object_bytes, Warn warn);

  // The current snapshot, validated again first when the last look is more
  // than a second old.
  std::shared_ptr<const CatalogueSnapshot> current();
  // Looks at every file now.
  void revalidate();

 private:
  std::optional<CatalogueEntry> take_in(const std::string& name, bool at_start);
  void read_manifest();

  std::string root_;
  RootDir dir_;
  uint64_t memory_object_bytes_;
  Warn warn_;
  std::map<std::string, std::string> manifest_;  // plain file name -> type

  std::mutex mutex_;
  std::shared_ptr<const CatalogueSnapshot> snapshot_;
  std::chrono::steady_clock::time_point checked_;
};

// A name from the root or the manifest for a log line: control characters
// and bytes outside printable ASCII escaped.
std::string escaped_name(const std::string& name);

}  // namespace zul::service
