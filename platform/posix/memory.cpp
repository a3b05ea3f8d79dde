// Memory hints for large heap blocks.
#include <sys/mman.h>

#include <cstdint>

#include "platform/platform.h"

namespace zul::platform {

void advise_large_block(void* block, size_t size) {
  // Huge pages are 2 MiB here; below two of them the hint buys nothing.
  constexpr uintptr_t kHuge = uintptr_t(2) << 20;
  if (block == nullptr || size < 2 * kHuge) return;
  const uintptr_t start = (reinterpret_cast<uintptr_t>(block) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) & ~(kHuge - 1);
  // Only a hint: a kernel without transparent huge pages refuses, and
  // nothing changes.
  if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

}  // namespace zul::platform
