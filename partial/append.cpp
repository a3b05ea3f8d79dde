// Adding one piece of an object to its partial-object file.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

#include "boundary/c_boundary.h"
#include "partial/object_file.h"
#include "zul.h"
#include "report/report.h"

namespace zul::partial {

namespace {

constexpr size_t kCopyBlock = 65536;
constexpr int kCreateMode = 0600;

enum class Outcome { added, keep, drop };

struct AppendResult {
  Outcome outcome;
  bool complete = false;
};

// Copies the piece's payload (at most PAYLOAD_LEN bytes from the piece's
// current position) to the partial file's current position.  Bytes that a
// malformed piece holds beyond its payload are not part of the object.
// False when a write fails; a failing read ends the copy like the end does.
bool copy_payload(int piece, int partial, uint32_t payload_len, std::vector<uint8_t>& block,
                  uint64_t& copied) {
  copied = 0;
  while (copied < payload_len) {
    size_t want = size_t(std::min<uint64_t>(kCopyBlock, payload_len - copied));
    ssize_t got = platform::read_some(piece, block.data(), want);
    if (got <= 0) break;
    if (!platform::write_full(partial, block.data(), size_t(got))) return false;
    copied += uint64_t(got);
  }
  return true;
}

AppendResult append(const char16_t* piece_file, const char16_t* partial_file) {
  // Taken first, so that running out of memory changes no file.
  std::vector<uint8_t> block(kCopyBlock);
  platform::Fd piece(platform::open_read(piece_file));
  if (!piece.valid()) return {Outcome::keep};
  HeaderBytes piece_header;
  if (!read_header(piece.get(), piece_header) || !header_passes(piece_header))
    return {Outcome::keep};

  const uint32_t offset = field(piece_header, obj::kPieceOffset);
  const uint32_t payload_len = field(piece_header, obj::kPayloadLen);
  const uint64_t whole_len = uint64_t(offset) + payload_len;
  // Byte counts of the partial-object file are 32-bit.
  if (whole_len > std::numeric_limits<uint32_t>::max()) return {Outcome::keep};

  platform::Fd partial;
  HeaderBytes header;
  bool complete_before = false;
  auto drop = [&complete_before] { return AppendResult{complete_before ? Outcome::keep : Outcome::drop}; };
  // The size in 64 bits: a file past 4 GiB is not taken for a missing one.
  if (platform::size_by_name(partial_file) <= int64_t(obj::kSize)) {
    // A new file starts with the first piece only.
    if (offset != 0) return {Outcome::keep};
    partial.reset(platform::open_read_write_no_link(partial_file, true, kCreateMode));
    if (!partial.valid()) return {Outcome::keep};
    header = piece_header;
    store_le32(header.data() + obj::kTotalLen, uint32_t(whole_len));
    set_field(header, obj::kPayloadLen, 0);
    if (platform::seek(partial.get(), 0, SEEK_SET) != 0 ||
        !platform::write_full(partial.get(), header.data(), header.size()))
      return {Outcome::drop};
  } else {
    partial.reset(platform::open_read_write_no_link(partial_file, false, 0));
    if (!partial.valid()) return {Outcome::drop};
    if (!read_header(partial.get(), header)) return {Outcome::keep};
    // A complete file is the whole object, ready to unpack: a piece that
    // does not fit it is refused, and the file is never dropped.  A piece of
    // the same object only writes the bytes the file already holds.
    complete_before = field(header, obj::kTotalLen) != 0 &&
                      field(header, obj::kPayloadLen) == field(header, obj::kTotalLen);
    if (field(piece_header, obj::kPayloadCrc) != field(header, obj::kPayloadCrc) ||
        field(piece_header, obj::kFlags) != field(header, obj::kFlags) ||
        whole_len != field(header, obj::kTotalLen)) {
      // Names come from the identity and versions alone: objects alike in
      // both meet in one file, and the reason must say so.
      report::fail(ZUL_E_PACKAGE,
                   "the piece belongs to another object than the partial-object file holds (payload CRC, flags or "
                   "whole length differ; partial-object file names come from the identity and versions alone): %s",
                   complete_before ? "the complete file is kept" : "the file is dropped, the object starts again");
      return drop();
    }
    if (field(header, obj::kPayloadLen) < offset) {
      report::log(ZUL_LOG_WARNING,
                  "there is a gap between new partial data and previous partial data! "
                  "object will be dropped.\n");
      return {Outcome::keep};
    }
    // The stored bytes before the piece's offset stay as they are.
    const off_t position = off_t(obj::kSize) + off_t(offset);
    if (platform::seek(partial.get(), position, SEEK_SET) != position) return drop();
  }

  uint64_t copied = 0;
  if (!copy_payload(piece.get(), partial.get(), payload_len, block, copied)) return drop();
  // At most the piece's payload was copied, so this stays within whole_len.
  const uint32_t present = uint32_t(offset + copied);
  set_field(header, obj::kPayloadLen, present);
  if (platform::seek(partial.get(), 0, SEEK_SET) != 0 ||
      !platform::write_full(partial.get(), header.data(), header.size()))
    return drop();
  return {Outcome::added, present == field(header, obj::kTotalLen)};
}

}  // namespace

}  // namespace zul::partial

extern "C" ZUL_API int ZUL_append_objdata_ff(const zul_char16* piece_file,
                                             const zul_char16* partial_file, int /*reserved*/,
                                             int* complete) {
  using namespace zul::partial;
  if (piece_file == nullptr || partial_file == nullptr) return ZUL_E_FAIL;
  // Every allocation comes before the first change to a file, so a throw
  // leaves both as they were.
  const AppendResult result = zul::boundary::guarded(
      AppendResult{Outcome::keep},
      [&] { return append(zul::platform::u16(piece_file), zul::platform::u16(partial_file)); });
  switch (result.outcome) {
    case Outcome::added:
      if (result.complete && complete != nullptr) *complete = 1;
      return ZUL_OK;
    case Outcome::drop:
      // Both files are closed by now; the object starts again from its
      // first piece.
      zul::boundary::guarded(
          false, [&] { return zul::platform::delete_file(zul::platform::u16(partial_file)); });
      return ZUL_E_FAIL;
    case Outcome::keep:
      break;
  }
  return ZUL_E_FAIL;
}
