// Finding the partial-object file of an object, to learn how much is there.
#include <cstring>

#include "boundary/c_boundary.h"
#include "partial/object_file.h"
#include "partial/partial_name.h"
#include "zul.h"

namespace zul::partial {

namespace {

constexpr size_t kIdentityUnits = 17;
constexpr size_t kVersionTextOffset = 5, kVersionTextWidth = 10;

// Takes the first file that fits, in the order find_files gives them, and returns 1 with the
// outputs filled. The matches carry no directory part, so both the search and the opens work in
// the working directory.
int resume_info(const char* identity, int* major, int* minor, char* version_text,
                int* stored_len, char16_t* partial_name) {
  for (const std::u16string& match : platform::find_files(u"part_obj_*")) {
    platform::Fd file(platform::open_read(match.c_str()));
    if (!file.valid()) continue;
    HeaderBytes header;
    if (!read_header(file.get(), header)) return 0;
    if (!header_passes(header)) continue;
    ZUL_obj_header record = as_record(header);
    char found[kIdentityUnits + 1] = {};
    ZUL_break_obj_header(&record, found, int(sizeof found), major, minor);
    // The comparison stops after 17 bytes, so an identity that fills all 17 needs no terminator.
    if (std::strncmp(found, identity, kIdentityUnits) != 0) continue;
    if (stored_len != nullptr) *stored_len = int(field(header, obj::kPayloadLen));
    // As strncpy copies: NUL padding, no terminator after the ten bytes.
    const auto* text = reinterpret_cast<const char*>(header.data() + obj::kVersion);
    // Bytes 5 to 14 of the version field go out, so the caller must offer room for ten bytes.
    if (version_text != nullptr)
      store_text_field(reinterpret_cast<uint8_t*>(version_text), kVersionTextWidth,
                       text + kVersionTextOffset);
    // No size is passed in, so the caller's buffer must hold 260 units: at most 259 of the name
    // and a terminator.
    if (partial_name != nullptr) platform::copy_u16(partial_name, kMaxPathUnits, match);
    return 1;
  }
  return 0;
}

}  // namespace

}  // namespace zul::partial

extern "C" ZUL_API int ZUL_get_obj_resume_info(const char* identity, int* major, int* minor,
                                              char* version_text, int* stored_len,
                                              zul_char16* partial_name) {
  if (identity == nullptr) return ZUL_E_FAIL;
  return zul::boundary::guarded(ZUL_E_FAIL, [&] {
    // The last three outputs may each be null to leave them out; MAJOR and MINOR go on to
    // ZUL_break_obj_header as given.
    return zul::partial::resume_info(identity, major, minor, version_text, stored_len,
                                     zul::platform::u16(partial_name));
  });
}
