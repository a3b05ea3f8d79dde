// Partial-object assembly.  The input is a trace of pieces of one object of
// a resumable type, offered in any order, overlap and offset, each either
// straight to ZUL_append_objdata_ff or as a broken-off object file through
// ZUL_chk_partial_obj_files.  After every step the partial-object file, the
// piece file, the result, the complete flag and the resume lookup are
// checked against an in-memory model of the assembly rules:
//   a file starts only with a piece at offset 0, from the piece's header
//   with total_len = offset + payload_len and payload_len = bytes copied;
//   a later piece must match payload_crc, flags and the whole length, or
//   the file is deleted (a complete file, the whole object, is kept); a
//   piece beyond the stored bytes (a gap) is refused and changes nothing;
//   otherwise it is written from its offset on and payload_len becomes
//   offset + bytes copied; complete when payload_len equals total_len.
//
// Layout: byte 0 bits 0-1 both set: a large object; u16 length; byte content seed; then
// steps of 7 bytes: kind, u32 offset, u16 bytes kept of a truncated piece.
//   kind bits 0-1  0, 1: straight append; 2, 3: through the gathering
//        bit  2    truncated (the file holds fewer payload bytes)
//        bit  3    fresh bytes (the piece's bytes differ from the object's)
//        bits 4-5  with bit 6: 0 another payload_crc, 1 other flags,
//                  2 another whole length, 3 a payload_len near 2^32
//        bit  6    the piece is of another object (bits 4-5)
//        bit  7    a spoilt piece file: a broken header checksum, or (with
//                  bit 6) fewer than 128 bytes
#include <zul.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "container/checksum.h"
#include "fuzz/fuzz_support.h"
#include "platform/platform.h"

namespace {

using zul::fuzz::Bytes;
using zul::fuzz::le32;
using zul::fuzz::put_le32;

constexpr size_t kMaxSteps = 32;
constexpr const char* kPieceName = "obj_0_piece";

// Header offsets of the fields the rules look at.
constexpr size_t kFlags = 44, kPayloadLen = 48, kPieceOffset = 72, kTotalLen = 112,
                 kPayloadCrc = 120;

struct Model {
  bool exists = false;
  Bytes header;  // 128 bytes
  Bytes bytes;   // the file after its header
  uint64_t file_size() const { return 128 + bytes.size(); }
};

struct Piece {
  Bytes header;
  Bytes payload;  // what the file holds after the header
  bool short_file = false;
  bool header_sound = true;
  Bytes file() const {
    if (short_file) return Bytes(header.begin(), header.begin() + 100);
    Bytes f = header;
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
  }
};

void set_field(Bytes& header, size_t offset, uint32_t value) {
  put_le32(header.data() + offset, value);
  zul::seal_object_header(header.data());
}

// The model's append: its result and whether it completed the file.
int model_append(Model& m, const Piece& piece, bool& complete) {
  complete = false;
  if (piece.short_file || !piece.header_sound) return -1;
  const uint32_t offset = le32(piece.header.data() + kPieceOffset);
  const uint32_t payload_len = le32(piece.header.data() + kPayloadLen);
  const uint64_t whole = uint64_t(offset) + payload_len;
  if (whole > UINT32_MAX) return -1;  // the byte counts are 32-bit
  const size_t copied = std::min<size_t>(piece.payload.size(), payload_len);
  if (!m.exists || m.file_size() <= 128) {
    if (offset != 0) return -1;
    m.exists = true;
    m.header = piece.header;
    put_le32(m.header.data() + kTotalLen, uint32_t(whole));
    m.bytes.assign(piece.payload.begin(), piece.payload.begin() + std::ptrdiff_t(copied));
  } else {
    if (le32(piece.header.data() + kPayloadCrc) != le32(m.header.data() + kPayloadCrc) ||
        le32(piece.header.data() + kFlags) != le32(m.header.data() + kFlags) ||
        whole != le32(m.header.data() + kTotalLen)) {
      // Another object: an incomplete file is dropped, a complete one (the
      // whole object, ready to unpack) is kept.
      const uint32_t stored_total = le32(m.header.data() + kTotalLen);
      if (stored_total == 0 || le32(m.header.data() + kPayloadLen) != stored_total) m = Model{};
      return -1;
    }
    if (le32(m.header.data() + kPayloadLen) < offset) return -1;  // a gap
    if (m.bytes.size() < offset + copied) m.bytes.resize(offset + copied);
    std::copy(piece.payload.begin(), piece.payload.begin() + std::ptrdiff_t(copied),
              m.bytes.begin() + offset);
  }
  set_field(m.header, kPayloadLen, uint32_t(offset + copied));
  complete = le32(m.header.data() + kPayloadLen) == le32(m.header.data() + kTotalLen);
  return 0;
}

// The model's gathering of the one piece file: its result, and whether the
// piece file is consumed.
int model_gather(Model& m, const Piece& piece, bool& consumed) {
  consumed = false;
  if (piece.short_file) return -1;
  if (!piece.header_sound) return 0;
  const uint64_t expected =
      uint64_t(le32(piece.header.data() + kPayloadLen)) + le32(piece.header.data() + 52);
  if (128 + piece.payload.size() >= expected) return 0;  // complete: left alone
  consumed = true;
  bool complete = false;
  return model_append(m, piece, complete);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zul::fuzz::Input in(data, size);
  const uint8_t shape = in.u8();
  const uint16_t length_in = in.u16();
  const uint8_t seed = in.u8();
  const uint32_t total = (shape & 3) == 3 ? 65536 + length_in : length_in % 4097;

  // The whole payload, and the header every piece of it starts from.
  Bytes whole(total);
  uint32_t state = seed * 2654435761u + 1;
  for (uint8_t& b : whole) {
    state = state * 1103515245 + 12345;
    b = uint8_t(state >> 16);
  }
  Bytes base(128, 0);
  std::memcpy(base.data(), "DFSC", 4);
  std::memcpy(base.data() + 4, "Pattern Pack C", 14);
  std::memcpy(base.data() + 24, "01002ABCDEFGHIJ12345", 20);
  put_le32(base.data() + kFlags, ZUL_OBJ_ENCIPHERED);
  put_le32(base.data() + 52, 128);
  std::memcpy(base.data() + 56, "02050000", 8);
  put_le32(base.data() + kPayloadCrc, zul::crc32_of(whole));

  char identity[18] = {};
  int major = -1, minor = -1;
  FUZZ_CHECK(ZUL_break_obj_header(reinterpret_cast<const ZUL_obj_header*>(base.data()), identity,
                                  18, &major, &minor) == 0);
  char name[64];
  std::snprintf(name, sizeof name, "part_obj_%s%05d%05d", identity, major, minor);
  const std::string partial_name = name;
  const zul::fuzz::Text16 partial16 = zul::fuzz::u16(partial_name);
  const zul::fuzz::Text16 piece16 = zul::fuzz::u16(kPieceName);
  const zul::fuzz::Text16 pieces16 = zul::fuzz::u16("obj_*");

  zul::fuzz::WorkDir::Scope scope;
  Model model;
  for (size_t step = 0; step < kMaxSteps && in.left() > 0; ++step) {
    const uint8_t kind = in.u8();
    const uint32_t offset = total == 0 ? 0 : in.u32() % (total + 1);
    const uint16_t kept_in = in.u16();
    const bool gather = kind & 2;
    const bool truncated = kind & 4;
    const bool fresh = kind & 8;
    const bool foreign = kind & 64;
    const bool spoilt = kind & 128;

    Piece piece;
    piece.header = base;
    uint32_t payload_len = total - offset;
    if (foreign) {
      switch ((kind >> 4) & 3) {
        case 0:
          put_le32(piece.header.data() + kPayloadCrc, le32(base.data() + kPayloadCrc) ^ 1);
          break;
        case 1:
          put_le32(piece.header.data() + kFlags, ZUL_OBJ_ENCIPHERED | ZUL_OBJ_COMPRESSED);
          break;
        case 2:
          payload_len += 1;
          break;
        case 3:
          payload_len = 0xFFFFFFF0u;
          break;
      }
    }
    put_le32(piece.header.data() + kPieceOffset, offset);
    put_le32(piece.header.data() + kPayloadLen, payload_len);
    zul::seal_object_header(piece.header.data());
    if (spoilt && !foreign) piece.header[124] ^= 0x55;
    piece.header_sound = !(spoilt && !foreign);
    piece.short_file = spoilt && foreign;

    // The piece's bytes: the object's from its offset, or fresh ones.
    const size_t available = std::min<size_t>(payload_len, whole.size() - offset);
    const size_t held = truncated ? std::min<size_t>(kept_in, available) : available;
    for (size_t i = 0; i < held; ++i)
      piece.payload.push_back(uint8_t(whole[offset + i] ^ (fresh ? uint8_t(step + 1) : 0)));
    zul::fuzz::write_file(kPieceName, piece.file());

    int rc = 0;
    bool piece_consumed = false;
    if (!gather) {
      int complete = 7;
      rc = ZUL_append_objdata_ff(piece16.c_str(), partial16.c_str(), 0, &complete);
      bool model_complete = false;
      FUZZ_CHECK(rc == model_append(model, piece, model_complete));
      // Set to 1 when the file became complete, never to anything else.
      FUZZ_CHECK(complete == (rc == 0 && model_complete ? 1 : 7));
    } else {
      rc = ZUL_chk_partial_obj_files(nullptr, pieces16.c_str());
      FUZZ_CHECK(rc == model_gather(model, piece, piece_consumed));
    }
    FUZZ_CHECK(zul::fuzz::file_exists(kPieceName) == !piece_consumed);

    // The partial-object file holds exactly what the model says.
    Bytes actual;
    FUZZ_CHECK(zul::fuzz::read_file(partial_name, actual) == model.exists);
    if (model.exists) {
      Bytes expected = model.header;
      expected.insert(expected.end(), model.bytes.begin(), model.bytes.end());
      FUZZ_CHECK(actual == expected);
    }
    // Nothing else is left in the directory.
    std::vector<std::string> files = zul::fuzz::list_files();
    std::vector<std::string> wanted;
    if (!piece_consumed) wanted.push_back(kPieceName);
    if (model.exists) wanted.push_back(partial_name);
    std::sort(wanted.begin(), wanted.end());
    FUZZ_CHECK(files == wanted);

    // The resume lookup finds the file and its stored length.
    int found_major = -1, found_minor = -1, stored = -1;
    char version_text[10] = {};
    zul_char16 found_name[261] = {};
    const int found = ZUL_get_obj_resume_info(identity, &found_major, &found_minor, version_text,
                                              &stored, found_name);
    FUZZ_CHECK(found == (model.exists ? 1 : 0));
    if (model.exists) {
      FUZZ_CHECK(uint32_t(stored) == le32(model.header.data() + kPayloadLen));
      FUZZ_CHECK(found_major == major && found_minor == minor);
      FUZZ_CHECK(std::memcmp(version_text, model.header.data() + 24 + 5, 10) == 0);
      FUZZ_CHECK(zul::fuzz::Text16(found_name) == partial16);
    }

    zul::platform::delete_file(zul::platform::u16(piece16.c_str()));
  }
  return 0;
}
