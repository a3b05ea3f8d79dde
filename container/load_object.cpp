// Loading an object file into its slot's content.
#include <zul.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "boundary/c_boundary.h"
#include "container/content_note.h"
#include "platform/platform.h"

namespace zul {
namespace {

int load_into(ZUL_object_storage* slot) {
  // The name field need not be terminated: never read past it.
  const size_t capacity = sizeof slot->file_name / sizeof slot->file_name[0];
  size_t n = 0;
  while (n < capacity && slot->file_name[n] != u'\0') ++n;
  const std::u16string name(platform::u16(slot->file_name), n);

  platform::Fd fd(platform::open_read(name.c_str()));
  if (!fd.valid()) return -1;
  const int64_t size = platform::size_of(fd.get());
  // The unpack takes a 32-bit count.
  if (size < 0 || uint64_t(size) > std::numeric_limits<uint32_t>::max()) return -1;
  std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[size_t(size)]);
  if (!bytes) return -1;
  platform::advise_large_block(bytes.get(), size_t(size));
  if (platform::read_full(fd.get(), bytes.get(), size_t(size)) != ssize_t(size)) return -1;
  uint32_t content_length = 0;
  if (ZUL_unpack_obj_content(bytes.get(), uint32_t(size), &slot->data, &slot->data_len, &content_length,
                             nullptr) != 0)
    return -1;
  if (slot->data_len == 0) {
    // An empty content block would be owned by nobody (a slot owns data
    // only when data_len is not 0).
    std::free(slot->data);
    slot->data = nullptr;
  }
  note_content_length(*slot, content_length);
  return 0;
}

int load_object(ZUL_object_storage* slot) {
  if (slot == nullptr || slot->data != nullptr) return -1;
  if (load_into(slot) == 0) return 0;
  slot->data = nullptr;
  slot->data_len = 0;
  return -1;
}

}  // namespace
}  // namespace zul

extern "C" ZUL_API int ZUL_load_object(ZUL_object_storage* slot) {
  return zul::boundary::guarded(-1, [&] { return zul::load_object(slot); });
}
