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
// library opens it again by its reopening name (platform::reopen_name),
// which reaches this very file and not whatever the root's name points at
// by then.  DELETE_AFTER names a file of the service's own that is deleted
// once closed, where the system could not delete it while open.
class HeldFile {
 public:
  explicit HeldFile(int fd, std::string delete_after = {});
  ~HeldFile();
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
  std::string delete_after_;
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

// One plain file that the catalogue packs: called before it is packed
// (DONE false) and after (DONE true), so that a start-up can show how far
// it is.  INDEX counts from 1 to COUNT, the manifest's plain files.
struct PackingStep {
  std::string name;     // file name in the root directory
  std::string type;     // type code it is packed with
  uint64_t bytes = 0;   // the plain file's size
  size_t index = 0, count = 0;
  bool done = false;
};
// What a start-up display hears of the packing: each plain file before and
// after it is packed (STEP), and the library's progress within it
// (PROGRESS, handed to the pack at start only; nullptr: none).
struct PackingHook {
  std::function<void(const PackingStep&)> step;
  ZUL_progress_callback progress = nullptr;
};

class Catalogue {
 public:
  using Warn = std::function<void(const std::string&)>;
  // Reads ROOT (throws std::runtime_error naming the file for a bad root
  // or manifest); WARN gets one line per file skipped or dropped, and one
  // line that counts the plain files skipped for want of a manifest entry.
  // Plain files are packed into object files in PACK_DIR (unnamed there:
  // they go when the service does), so that a large one is not held in
  // memory; HOOK, when given, hears of each.
  Catalogue(const std::string& root, uint64_t memory_object_bytes, Warn warn, std::string pack_dir,
            PackingHook hook = {});

  // The current snapshot, validated again first when the last look is more
  // than a second old.
  std::shared_ptr<const CatalogueSnapshot> current();
  // Looks at every file now.
  void revalidate();

 private:
  // NAME of the root as the log shows it.
  std::string shown_path(const std::string& name) const;
  std::optional<CatalogueEntry> take_in(const std::string& name, bool at_start);
  bool pack_plain(int fd, const std::string& type, CatalogueEntry& e, const std::string& shown, const char* when,
                  ZUL_progress_callback progress);
  void read_manifest();

  std::string root_;
  RootDir dir_;
  uint64_t memory_object_bytes_;
  Warn warn_;
  std::string pack_dir_;
  PackingHook hook_;
  std::map<std::string, std::string> manifest_;  // plain file name -> type
  size_t packed_at_start_ = 0;  // plain files packed so far, for the hook
  size_t plain_skipped_ = 0;    // plain files not in the manifest, at start

  std::mutex mutex_;
  std::shared_ptr<const CatalogueSnapshot> snapshot_;
  std::chrono::steady_clock::time_point checked_;
};

// The start-up line that counts the plain files skipped: "1 plain file
// skipped: not in manifest.json", "3 plain files skipped: ...".
std::string plain_files_skipped_line(size_t count);

// A name from the root or the manifest for a log line: control characters
// and bytes outside printable ASCII escaped.
std::string escaped_name(const std::string& name);
// A path with each part escaped the same way, the system's separators kept.
std::string escaped_path(const std::string& path);

}  // namespace zul::service
