// Who may read a file, from its access list: the Windows form of the
// POSIX mode bits for group and others.
#include <aclapi.h>

#include <memory>

#include "platform/win32/win32.h"

namespace zul::platform::win32 {

namespace {

// The well-known groups that stand for "anyone but the owner".
bool is_wide_group(PSID sid) {
  constexpr WELL_KNOWN_SID_TYPE kGroups[] = {WinWorldSid, WinAuthenticatedUserSid,
                                             WinBuiltinUsersSid, WinBuiltinGuestsSid,
                                             WinAnonymousSid};
  for (WELL_KNOWN_SID_TYPE group : kGroups)
    if (::IsWellKnownSid(sid, group)) return true;
  return false;
}

}  // namespace

bool others_may_read(HANDLE file) {
  if (file == INVALID_HANDLE_VALUE) return true;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                        nullptr, &descriptor) != ERROR_SUCCESS)
    return true;
  std::unique_ptr<void, decltype(&::LocalFree)> owner(descriptor, &::LocalFree);
  if (dacl == nullptr) return true;  // no list: everyone has every right
  constexpr ACCESS_MASK kRead = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0)
      continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if ((allowed->Mask & kRead) != 0 && is_wide_group(sid)) return true;
  }
  return false;
}

}  // namespace zul::platform::win32
