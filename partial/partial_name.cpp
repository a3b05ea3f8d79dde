/*
 * Turns an object's header into the name of the file that gathers its broken-off transfer. The C
 * entry copies the caller's record into bytes and passes them to partial_object_name, which splits
 * out identity and versions, checks the identity's characters and formats the name. A refusal
 * there comes back as nullopt and leaves the caller an empty name.
 */
#include "partial/partial_name.h"

#include <cstdio>

#include "boundary/c_boundary.h"

namespace zul::partial {

namespace {
constexpr std::string_view kResumableTypes[] = {"DFSC", "MOTB", "MOTC", "PICA"};
}  // namespace

bool is_resumable_type(const HeaderBytes& header) {
  std::string_view type(reinterpret_cast<const char*>(header.data() + obj::kType), obj::kTypeWidth);
  for (std::string_view code : kResumableTypes)
    if (type == code) return true;
  return false;
}

bool is_safe_identity(std::string_view identity) {
  for (char c : identity) {
    if (c == '\0') break;
    // Separators such as '/', '\\' and ':' fail here, so an identity cannot add a directory part
    // to the name.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::u16string> partial_object_name(const HeaderBytes& header) {
  ZUL_obj_header record = as_record(header);
  char identity[18] = {};
  int major = 0, minor = 0;
  if (ZUL_break_obj_header(&record, identity, int(sizeof identity), &major, &minor) != 0)
    return std::nullopt;
  if (!is_safe_identity(identity)) return std::nullopt;
  // The identity is plain ASCII by now, so each byte is one UTF-16 unit.
  char name[kMaxPathUnits + 1];
  // Five digits is a minimum width: identity AB with versions 3 and 12 gives
  // part_obj_AB0000300012.
  int n = std::snprintf(name, sizeof name, "%s_%s%05d%05d", "part_obj", identity, major, minor);
  if (n < 0 || size_t(n) >= sizeof name) return std::nullopt;
  return std::u16string(name, name + n);
}

}  // namespace zul::partial

extern "C" ZUL_API int ZUL_partial_obj_file_name(const ZUL_obj_header* header, zul_char16* name, int size) {
  if (name != nullptr && size > 0) name[0] = 0;
  if (header == nullptr || name == nullptr || size < 1) return ZUL_E_FAIL;
  return zul::boundary::guarded(ZUL_E_FAIL, [&] {
    zul::partial::HeaderBytes bytes;
    std::memcpy(bytes.data(), header, bytes.size());
    const std::optional<std::u16string> made = zul::partial::partial_object_name(bytes);
    // A name of exactly SIZE units is refused too, because the terminator needs one more and
    // copy_u16 would cut the name short.
    if (!made || made->size() >= size_t(size)) return ZUL_E_FAIL;
    zul::platform::copy_u16(zul::platform::u16(name), size_t(size), *made);
    return ZUL_OK;
  });
}
