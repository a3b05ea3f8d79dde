#include "root_files.h"

#include "platform/platform.h"

namespace zul::service {

std::optional<std::vector<uint8_t>> read_descriptor(int fd, uint64_t limit) {
  const int64_t size = platform::size_of(fd);
  if (size < 0 || uint64_t(size) > limit) return std::nullopt;
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  // The file shrank or failed under us: nothing.
  if (platform::read_at(fd, bytes.data(), bytes.size(), 0) != ssize_t(bytes.size())) return std::nullopt;
  return bytes;
}

}  // namespace zul::service
