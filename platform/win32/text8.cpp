// The 8-bit text of the interface is in the ANSI code page (CP_ACP) here.
// Conversions that would put a stand-in ('?', a best-fit look-alike) in
// place of a character fail instead.
#include <limits>

#include "platform/win32/win32.h"

namespace zul::platform {

std::optional<std::string> to_text8(std::u16string_view text) {
  if (text.empty()) return std::string();
  if (text.size() > size_t(std::numeric_limits<int>::max() / 4)) return std::nullopt;
  const wchar_t* units = reinterpret_cast<const wchar_t*>(text.data());
  const int count = int(text.size());
  // UTF-8 as the ANSI code page takes neither flag nor "default used".
  const bool utf8 = ::GetACP() == CP_UTF8;
  const DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
  BOOL used_default = FALSE;
  BOOL* used = utf8 ? nullptr : &used_default;
  const int size = ::WideCharToMultiByte(CP_ACP, flags, units, count, nullptr, 0, nullptr, used);
  if (size <= 0 || used_default) return std::nullopt;
  std::string out(size_t(size), '\0');
  if (::WideCharToMultiByte(CP_ACP, flags, units, count, out.data(), size, nullptr, used) != size ||
      used_default)
    return std::nullopt;
  return out;
}

std::optional<std::u16string> from_text8(std::string_view text) {
  if (text.empty()) return std::u16string();
  if (text.size() > size_t(std::numeric_limits<int>::max())) return std::nullopt;
  const int count = int(text.size());
  const int size = ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(), count, nullptr, 0);
  if (size <= 0) return std::nullopt;
  std::u16string out(size_t(size), u'\0');
  if (::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(), count,
                            reinterpret_cast<wchar_t*>(out.data()), size) != size)
    return std::nullopt;
  return out;
}

}  // namespace zul::platform
