// Names of partial-object files, built from an object header.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "partial/object_file.h"

namespace zul::partial {

// Names and search paths are bounded to this many UTF-16 units.
constexpr size_t kMaxPathUnits = 260;

// True for "DFSC", "MOTB", "MOTC" and "PICA": the types whose broken-off
// transfers are gathered into partial-object files.
bool is_resumable_type(const HeaderBytes& header);

// True when every byte of IDENTITY (up to its first NUL) is a letter, a
// digit, '-', '_' or '.'.  The identity comes from bytes a peer sent, and
// it becomes part of a file name.
bool is_safe_identity(std::string_view identity);

// "part_obj_" + identity + major and minor in five digits each, from the
// header's identity and versions; nothing when the identity is not safe.
std::optional<std::u16string> partial_object_name(const HeaderBytes& header);

}  // namespace zul::partial
