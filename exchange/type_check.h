// The type check of a received package.
#pragma once

#include <zul.h>

#include <array>
#include <cstddef>

namespace zul::exchange {

// 0 when every object of PACKAGE has a listed type and exactly one command
// object ("ZULC" or "ZULR") is present, -1 otherwise.  An unlisted type is
// reported on standard output.
int check_object_types(const ZUL_package* package);

// The slot header as printable, NUL-terminated text: at most its 128
// bytes, up to the first NUL, with every byte outside 0x20..0x7E written
// as \xNN.
using PrintableHeader = std::array<char, sizeof(ZUL_obj_header) * 4 + 1>;
PrintableHeader printable_header(const ZUL_obj_header& header);

}  // namespace zul::exchange
