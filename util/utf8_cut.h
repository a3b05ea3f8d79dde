// Cutting UTF-8 text to a byte limit, and UTF-16 text to a unit limit,
// without splitting a character.
#pragma once

#include <cstddef>
#include <string_view>

namespace zul::util {

// The length of the longest start of TEXT that holds at most LIMIT bytes
// and ends at a character boundary: a cut never leaves a lead byte without
// its continuation bytes.
constexpr size_t utf8_cut(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text.size();
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

// The same for UTF-16 units: a cut never leaves a high surrogate without
// its low one.
constexpr size_t utf16_cut(std::u16string_view text, size_t limit) {
  if (text.size() <= limit) return text.size();
  size_t n = limit;
  if (n > 0 && text[n] >= 0xDC00 && text[n] <= 0xDFFF) --n;
  return n;
}

}  // namespace zul::util
