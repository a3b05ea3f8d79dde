// The type check of a received package: every object of a listed type and
// exactly one command object.
#include "exchange/type_check.h"

#include <cstdio>

#include "container/fields.h"
#include "container/object_types.h"
#include "report/report.h"

namespace zul::exchange {
PrintableHeader printable_header(const ZUL_obj_header& header) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto* bytes = reinterpret_cast<const uint8_t*>(&header);
  PrintableHeader text{};
  size_t n = 0;
  // Each byte adds at most four characters, so a header of 128 escaped bytes fills 512 and leaves
  // the last element of the array for the NUL.
  for (size_t i = 0; i < obj::kSize && bytes[i] != 0; ++i) {
    const uint8_t b = bytes[i];
    if (b >= 0x20 && b <= 0x7E) {
      text[n++] = char(b);
    } else {
      text[n++] = '\\';
      text[n++] = 'x';
      // High nibble first: 0x1B gives 1 and 11, written as \x1B.
      text[n++] = kHex[b >> 4];
      text[n++] = kHex[b & 15];
    }
  }
  text[n] = '\0';
  return text;
}

int check_object_types(const ZUL_package* package) {
  // A package without objects fails here with no report, unlike the two refusals below.
  if (package == nullptr || package->objects == nullptr || package->object_count <= 0)
    return ZUL_E_FAIL;
  int requests = 0, responses = 0;
  for (int32_t i = 0; i < package->object_count; ++i) {
    const ZUL_obj_header& header = package->objects[i].header;
    if (is_type(header.type, kRequestCommandType)) {
      ++requests;
    } else if (is_type(header.type, kResponseCommandType)) {
      ++responses;
    } else if (!is_listed_type(header.type)) {
      // Network bytes are escaped so that they cannot drive the terminal.
      report::log(ZUL_LOG_ERROR, "Unknown object type received %s\n", printable_header(header).data());
      report::fail(ZUL_E_PACKAGE, "package refused: unknown object type");
      return ZUL_E_FAIL;
    }
  }
  // The sum accepts either kind of command, so one request plus one response makes 2 and is
  // refused, as is 0. Whether the kind suits the direction is left to receive, which looks for its
  // own command type afterwards.
  if (requests + responses == 1) return ZUL_OK;
  report::fail(ZUL_E_PACKAGE, "package refused: not exactly one command object");
  return ZUL_E_FAIL;
}

}  // namespace zul::exchange
