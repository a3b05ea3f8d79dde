// UTF-16 <-> UTF-8: the library's 8-bit text is UTF-8.
#include <algorithm>

#include "platform/platform.h"

namespace zul::platform {

// Conversion in both directions never reports failure: a malformed piece becomes U+FFFD and the
// loop goes on behind it. The pointer forms treat null as empty text, with the length counted up
// to the first zero unit. Copying into a fixed buffer cuts the text to fit and ends it with a
// zero.
size_t u16_length(const char16_t* text) {
  size_t n = 0;
  if (text != nullptr)
    while (text[n] != 0) ++n;
  return n;
}

std::string to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // Each half of the pair carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
      // 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | c >> 6);
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | c >> 12);
      out += char(0x80 | (c >> 6 & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | c >> 18);
      out += char(0x80 | (c >> 12 & 0x3F));
      out += char(0x80 | (c >> 6 & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string to_utf8(const char16_t* text) {
  return to_utf8(std::u16string_view(text ? text : u"", u16_length(text)));
}

std::u16string to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    uint8_t b = uint8_t(text[i]);
    uint32_t c = 0xFFFD;
    size_t len = 1;
    // The smallest value that needs this length; C0 80 decodes to 0, below 0x80, and is refused as
    // overlong.
    uint32_t min = 0;
    if (b < 0x80) {
      c = b;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2, c = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, c = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, c = b & 0x07, min = 0x10000;
    } else {
      len = 0;  // stray continuation or invalid lead byte
    }
    if (len > 1) {
      // Checked before the loop, so that a sequence cut off by the end is not read past it.
      bool ok = i + len <= text.size();
      for (size_t k = 1; ok && k < len; ++k) {
        uint8_t cb = uint8_t(text[i + k]);
        ok = (cb & 0xC0) == 0x80;
        c = c << 6 | (cb & 0x3F);
      }
      // Only the lead byte is consumed on an error, so the bytes after it are looked at afresh: E2
      // 41 gives U+FFFD and then "A".
      if (!ok || c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD, len = 1;
    } else if (len == 0) {
      c = 0xFFFD, len = 1;
    }
    i += len;
    if (c >= 0x10000) {
      c -= 0x10000;
      out += char16_t(0xD800 + (c >> 10));
      out += char16_t(0xDC00 + (c & 0x3FF));
    } else {
      out += char16_t(c);
    }
  }
  return out;
}

void copy_u16(char16_t* dest, size_t capacity, std::u16string_view source) {
  if (dest == nullptr || capacity == 0) return;
  size_t n = std::min(source.size(), capacity - 1);
  std::copy_n(source.begin(), n, dest);
  dest[n] = 0;
}

}  // namespace zul::platform
