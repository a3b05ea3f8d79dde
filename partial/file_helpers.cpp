// Deleting a file whatever its read-only state, and learning its size.
#include <cstdint>
#include <limits>

#include "boundary/c_boundary.h"
#include "platform/platform.h"
#include "zul.h"

// Returns 1 when the delete succeeds; a failed delete and an exception caught by the guard both
// give 0.
extern "C" ZUL_API int ZUL_delete_file(const zul_char16* name) {
  return zul::boundary::guarded(
      0, [&] { return zul::platform::delete_file(zul::platform::u16(name)) ? 1 : 0; });
}

extern "C" ZUL_API uint32_t ZUL_get_file_size(const zul_char16* name) {
  return zul::boundary::guarded(uint32_t{0}, [&]() -> uint32_t {
    const int64_t size = zul::platform::size_by_name(zul::platform::u16(name));
    // Zero covers a failed lookup, an oversized file and an empty one alike; a 5 GiB file gives 0,
    // not the 1 GiB a plain cast would leave.
    if (size < 0 || uint64_t(size) > std::numeric_limits<uint32_t>::max()) return 0;
    return uint32_t(size);
  });
}
