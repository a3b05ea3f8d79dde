// The running program, the environment and run-time loading on Windows.
#include <cstdlib>
#include <vector>

#include "platform/win32/win32.h"

#include <shellapi.h>

namespace zul::platform {

namespace {

// The full path of MODULE (nullptr: the executable), grown until it fits.
std::wstring module_path(HMODULE module) {
  std::vector<wchar_t> path(MAX_PATH);
  for (int attempt = 0; attempt < 6; ++attempt) {
    DWORD n = ::GetModuleFileNameW(module, path.data(), DWORD(path.size()));
    if (n == 0) return {};
    if (n < path.size()) return std::wstring(path.data(), n);
    path.resize(path.size() * 4);
  }
  return {};
}

std::string directory_of(const std::wstring& path) {
  size_t cut = path.find_last_of(L"\\/");
  if (cut == std::wstring::npos) return {};
  // A drive root keeps its separator: "C:\".
  if (cut == 2 && path[1] == L':') ++cut;
  return win32::narrow(std::wstring_view(path).substr(0, cut));
}

}  // namespace

std::string program_directory() { return directory_of(module_path(nullptr)); }

std::string module_directory(const void* address) {
  HMODULE module = nullptr;
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module))
    return {};
  return directory_of(module_path(module));
}

const char* env(const char* name) { return std::getenv(name); }

std::vector<std::string> program_arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide_args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide_args == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  out.reserve(size_t(count));
  for (int i = 0; i < count; ++i) out.push_back(win32::narrow(wide_args[i]));
  ::LocalFree(wide_args);
  return out;
}

void* load_library(const char* path) {
  return path ? reinterpret_cast<void*>(::LoadLibraryW(win32::wide(path).c_str())) : nullptr;
}

void* find_symbol(void* library, const char* name) {
  return library ? reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name))
                 : nullptr;
}

}  // namespace zul::platform
