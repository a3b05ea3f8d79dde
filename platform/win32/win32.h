// What the Windows implementation of platform/ shares: the system headers
// in the order Winsock needs, and the step between the interface's
// char16_t texts and the system's wchar_t ones (both UTF-16 units here).
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace zul::platform::win32 {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 wchar_t");

inline const wchar_t* wide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }
// A UTF-8 text of the internal interfaces as a system name.
inline std::wstring wide(std::string_view utf8) {
  std::u16string units = to_utf16(utf8);
  return std::wstring(units.begin(), units.end());
}
inline std::string narrow(std::wstring_view text) {
  return to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

// Whether the access list of the file open on HANDLE lets others than its
// owner read it: no list at all, or an entry that grants reading to
// everyone, all users, authenticated users, guests or anonymous logons.
// A list that cannot be read counts as readable by others.
bool others_may_read(HANDLE file);

// The errno value for a Winsock error, so that callers above platform/
// read socket failures the same way on every system.
int errno_of_wsa(int wsa_error);

// Six random lower-case letters and digits in SIX, for unique names (one
// case only, since names differing in case alone are one file here).
void fill_unique_letters(char* six);

}  // namespace zul::platform::win32
