// The served root: every file is opened beneath it by name, and a symbolic
// link (or other reparse point) is never followed (platform/).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/root_directory.h"

namespace zul::service {

using platform::FileStamp;
using platform::stamp_of;
using RootDir = platform::RootDirectory;

// Reads the whole descriptor from offset 0 (at most LIMIT bytes); nothing
// when it cannot be read or is larger.
std::optional<std::vector<uint8_t>> read_descriptor(int fd, uint64_t limit);

}  // namespace zul::service
