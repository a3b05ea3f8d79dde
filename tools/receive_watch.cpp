/*
 * Finds the files of a receive by comparing directory listings: the constructor records the names
 * present, and later calls list again and leave those out. The watch must therefore be constructed
 * before the receive starts.
 */
#include "receive_watch.h"

#include <filesystem>
#include <optional>

#include "common.h"

#include "object_file.h"

namespace zul::tool {

namespace {

std::set<std::string> object_files_in(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  // Errors go to EC: a directory that cannot be opened gives an empty set, not an exception.
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.rfind("obj_", 0) == 0) names.insert(name);
  }
  return names;
}

}  // namespace

std::string join_path(const std::string& dir, const std::string& name) {
  return dir == "." ? name : platform::join_path(dir, name);
}

ReceiveWatch::ReceiveWatch(std::string dir) : dir_(std::move(dir)), before_(object_files_in(dir_)) {}

std::vector<std::string> ReceiveWatch::new_files() const {
  std::vector<std::string> paths;
  // Compares names only, so an old file rewritten under its own name is not reported.
  for (const auto& name : object_files_in(dir_))
    if (before_.count(name) == 0) paths.push_back(join_path(dir_, name));
  return paths;
}

void ReceiveWatch::report(ProgressBar& bar) const {
  // The library writes one object file at a time: the newest is the one
  // being received.
  std::optional<std::filesystem::file_time_type> newest;
  std::string path;
  for (const auto& p : new_files()) {
    std::error_code ec;
    auto when = std::filesystem::last_write_time(p, ec);
    // With equal times the later name in sorted order wins.
    if (!ec && (!newest || when >= *newest)) {
      newest = when;
      path = p;
    }
  }
  if (path.empty()) return;
  try {
    const ObjectFileHead head = read_object_file_head(path);
    // Without a sound header the lengths mean nothing, so the bar keeps what it showed.
    if (!head.checksum_ok) return;
    bar.set_object(std::filesystem::path(path).filename().string(), field_text(head.header.type, 4),
                   head.payload_present(), head.header.payload_len);
  } catch (const Failure&) {
    // Its header is not all written yet.
  }
}

}  // namespace zul::tool
