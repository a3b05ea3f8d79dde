// The object files ("obj_...") that a receive writes into a directory:
// which appeared, and the one being written, for the progress bar and for
// what an interrupted or failed fetch says it kept.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "progress.h"

namespace zul::tool {

class ReceiveWatch {
 public:
  // Notes the object files already in DIR: they are not this receive's.
  explicit ReceiveWatch(std::string dir);
  // Paths (DIR joined) of the object files that appeared since.
  std::vector<std::string> new_files() const;
  // Tells BAR the newest of them: its name, type and bytes.
  void report(ProgressBar& bar) const;

 private:
  std::string dir_;
  std::set<std::string> before_;
};

// DIR and NAME joined ("." is left out).
std::string join_path(const std::string& dir, const std::string& name);

}  // namespace zul::tool
