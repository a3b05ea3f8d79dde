// Making the piece that carries the rest of an object from a payload
// offset: what a service sends to a client that holds the first bytes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "boundary/c_boundary.h"
#include "partial/object_file.h"
#include "zul.h"

namespace zul::partial {

namespace {

constexpr size_t kCopyBlock = 65536;
constexpr int kCreateMode = 0600;

// Writes the piece; false on any failure, the piece file then possibly
// half made (the caller deletes it).
bool write_piece(int object, int piece, HeaderBytes header, uint32_t offset) {
  const uint32_t payload_len = field(header, obj::kPayloadLen);
  store_le32(header.data() + obj::kPieceOffset, offset);
  store_le32(header.data() + obj::kTotalLen, payload_len);
  set_field(header, obj::kPayloadLen, payload_len - offset);
  if (!platform::write_full(piece, header.data(), header.size())) return false;
  const off_t from = off_t(obj::kSize) + off_t(offset);
  if (platform::seek(object, from, SEEK_SET) != from) return false;
  std::vector<uint8_t> block(kCopyBlock);
  for (uint64_t left = payload_len - offset; left > 0;) {
    const size_t want = size_t(std::min<uint64_t>(kCopyBlock, left));
    if (platform::read_full(object, block.data(), want) != ssize_t(want)) return false;
    if (!platform::write_full(piece, block.data(), want)) return false;
    left -= want;
  }
  return true;
}

int make_piece(const char16_t* object_file, const char16_t* piece_file, uint32_t offset) {
  if (std::u16string_view(object_file) == std::u16string_view(piece_file)) return ZUL_E_FAIL;
  platform::Fd object(platform::open_read(object_file));
  if (!object.valid()) return ZUL_E_FAIL;
  HeaderBytes header;
  if (!read_header(object.get(), header) || !header_passes(header)) return ZUL_E_FAIL;
  // Only a whole object, as it travels, gives pieces.
  const uint32_t payload_len = field(header, obj::kPayloadLen);
  if (field(header, obj::kPieceOffset) != 0 || field(header, obj::kHeaderLen) != obj::kSize ||
      platform::size_of(object.get()) != int64_t(obj::kSize) + int64_t(payload_len) || offset > payload_len)
    return ZUL_E_FAIL;

  platform::delete_file(piece_file);
  bool written = false;
  {
    platform::Fd piece(platform::open_read_write(piece_file, true, kCreateMode));
    if (!piece.valid()) return ZUL_E_FAIL;
    written = write_piece(object.get(), piece.get(), header, offset);
  }
  if (!written) {
    platform::delete_file(piece_file);
    return ZUL_E_FAIL;
  }
  return ZUL_OK;
}

}  // namespace

}  // namespace zul::partial

extern "C" ZUL_API int ZUL_CALL ZUL_make_piece_fnfn(const zul_char16* object_file, const zul_char16* piece_file,
                                                    uint32_t offset) {
  if (object_file == nullptr || piece_file == nullptr) return ZUL_E_FAIL;
  return zul::boundary::guarded(ZUL_E_FAIL, [&] {
    return zul::partial::make_piece(zul::platform::u16(object_file), zul::platform::u16(piece_file), offset);
  });
}
