// The note of a slot's content length.  A slot record has no field for it
// and its layout is fixed, but an empty or short file name leaves the end
// of file_name unused: the note lives in its last six code units, with a
// check over the block it belongs to, so that a slot whose data was
// replaced or released is not answered with a stale length.
#include "container/content_note.h"

#include <cstring>

#include "container/checksum.h"
#include "container/fields.h"

namespace zul {
namespace {

constexpr size_t kUnits = sizeof(ZUL_object_storage::file_name) / sizeof(zul_char16);
constexpr size_t kNoteAt = kUnits - 6;  // length (2 units), check (2), mark (2)
constexpr uint16_t kMark[2] = {0x5A4E, 0x4C43};

// The name must end before the note.
bool has_room(const ZUL_object_storage& slot) {
  for (size_t i = 0; i < kNoteAt; ++i)
    if (slot.file_name[i] == 0) return true;
  return false;
}

uint32_t check_of(const ZUL_object_storage& slot, uint32_t length) {
  uint8_t bytes[sizeof(uintptr_t) + 16];
  const uintptr_t block = reinterpret_cast<uintptr_t>(slot.data);
  std::memcpy(bytes, &block, sizeof block);
  store_le32(bytes + sizeof block, slot.data_len);
  store_le32(bytes + sizeof block + 4, slot.header.payload_len);
  store_le32(bytes + sizeof block + 8, slot.header.payload_crc);
  store_le32(bytes + sizeof block + 12, length);
  return crc32_of(bytes, 0x5A554C4E);
}

void put32(zul_char16* at, uint32_t value) {
  at[0] = zul_char16(value & 0xFFFF);
  at[1] = zul_char16(value >> 16);
}

uint32_t get32(const zul_char16* at) { return uint32_t(at[0]) | uint32_t(at[1]) << 16; }

}  // namespace

void note_content_length(ZUL_object_storage& slot, uint32_t length) {
  if (!has_room(slot)) return;
  zul_char16* note = slot.file_name + kNoteAt;
  put32(note, length);
  put32(note + 2, check_of(slot, length));
  note[4] = kMark[0];
  note[5] = kMark[1];
}

bool noted_content_length(const ZUL_object_storage& slot, uint32_t* length) {
  if (!has_room(slot)) return false;
  const zul_char16* note = slot.file_name + kNoteAt;
  if (note[4] != kMark[0] || note[5] != kMark[1]) return false;
  const uint32_t noted = get32(note);
  if (noted > slot.data_len || get32(note + 2) != check_of(slot, noted)) return false;
  *length = noted;
  return true;
}

}  // namespace zul

extern "C" ZUL_API int ZUL_get_content_length(const ZUL_object_storage* slot, uint32_t* out_length) {
  if (out_length != nullptr) *out_length = 0;
  if (slot == nullptr || out_length == nullptr) return -1;
  return zul::noted_content_length(*slot, out_length) ? 0 : -1;
}
