// Proxy discovery by WinHTTP, loaded at run time: one session for the
// process, opened without a proxy of its own, asked in process for each
// target URL.
#include "platform/win32/win32.h"

#include <winhttp.h>

#include <cstring>

namespace zul::platform {

namespace {

using OpenFn = HINTERNET(WINAPI*)(LPCWSTR, DWORD, LPCWSTR, LPCWSTR, DWORD);
using SetTimeoutsFn = BOOL(WINAPI*)(HINTERNET, int, int, int, int);
using GetProxyFn = BOOL(WINAPI*)(HINTERNET, LPCWSTR, WINHTTP_AUTOPROXY_OPTIONS*,
                                 WINHTTP_PROXY_INFO*);

// Set once by start_system_proxy_lookup and kept until the process ends.
GetProxyFn get_proxy_for_url = nullptr;
HINTERNET session = nullptr;

// The entry point NAME of MODULE as the function type T.
template <typename T>
T entry(HMODULE module, const char* name) {
  return reinterpret_cast<T>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

}  // namespace

bool start_system_proxy_lookup() {
  HMODULE winhttp = ::LoadLibraryW(L"winhttp.dll");
  if (winhttp == nullptr) return false;
  auto open = entry<OpenFn>(winhttp, "WinHttpOpen");
  auto set_timeouts = entry<SetTimeoutsFn>(winhttp, "WinHttpSetTimeouts");
  auto get_proxy = entry<GetProxyFn>(winhttp, "WinHttpGetProxyForUrl");
  if (open == nullptr || set_timeouts == nullptr || get_proxy == nullptr) return false;
  HINTERNET handle = open(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                          WINHTTP_NO_PROXY_BYPASS, 0);
  if (handle == nullptr) return false;
  set_timeouts(handle, 10000, 10000, 5000, 5000);  // its result does not matter
  get_proxy_for_url = get_proxy;
  session = handle;
  return true;
}

bool system_proxy_for_url(const char* script_url, const char* target_url, bool auto_logon,
                          char* proxy_list, size_t list_size, int* error) {
  if (proxy_list != nullptr && list_size > 0) proxy_list[0] = '\0';
  if (error != nullptr) *error = 0;
  if (get_proxy_for_url == nullptr || script_url == nullptr || target_url == nullptr ||
      proxy_list == nullptr || list_size == 0) {
    if (error != nullptr) *error = ERROR_INVALID_PARAMETER;
    return false;
  }
  const std::wstring script = win32::wide(script_url);
  const std::wstring target = win32::wide(target_url);
  WINHTTP_AUTOPROXY_OPTIONS options{};
  options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL | WINHTTP_AUTOPROXY_RUN_INPROCESS;
  options.lpszAutoConfigUrl = script.c_str();
  options.fAutoLogonIfChallenged = auto_logon ? TRUE : FALSE;
  WINHTTP_PROXY_INFO info{};
  if (!get_proxy_for_url(session, target.c_str(), &options, &info)) {
    if (error != nullptr) *error = int(::GetLastError());
    return false;
  }
  if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy != nullptr) {
    std::string text = win32::narrow(info.lpszProxy);
    if (text.size() < list_size) std::memcpy(proxy_list, text.c_str(), text.size() + 1);
  }
  if (info.lpszProxy != nullptr) ::GlobalFree(info.lpszProxy);
  if (info.lpszProxyBypass != nullptr) ::GlobalFree(info.lpszProxyBypass);
  return true;
}

}  // namespace zul::platform
