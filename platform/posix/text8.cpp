// The 8-bit text of the interface is UTF-8 here.
#include "platform/platform.h"

namespace zul::platform {

std::optional<std::string> to_text8(std::u16string_view text) { return to_utf8(text); }

std::optional<std::u16string> from_text8(std::string_view text) { return to_utf16(text); }

}  // namespace zul::platform
