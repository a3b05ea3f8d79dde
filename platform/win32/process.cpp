// The running program, the environment and run-time loading on Windows.
#include <cstdlib>
#include <new>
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

namespace {

struct DetachedStart {
  std::function<void()> body;
  HMODULE module;  // the reference the thread holds on the module of this code
};

DWORD WINAPI detached_main(void* arg) {
  auto* start = static_cast<DetachedStart*>(arg);
  const HMODULE module = start->module;
  try {
    start->body();
  } catch (...) {  // nothing to tell: the thread's owner has left
  }
  delete start;
  // Drops the reference and ends the thread in the system's code: once the
  // library's last user has unloaded it, this module may be gone when
  // FreeLibrary returns, so no instruction of it may run after.
  ::FreeLibraryAndExitThread(module, 0);
}

}  // namespace

bool start_detached_thread(std::function<void()> body) {
  HMODULE module = nullptr;
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(&detached_main), &module))
    return false;
  auto* start = new (std::nothrow) DetachedStart{std::move(body), module};
  if (start == nullptr) {
    ::FreeLibrary(module);
    return false;
  }
  // Threads are made by the system (not the C++ run time's thread class),
  // so that the thread's end is the system's FreeLibraryAndExitThread.
  const HANDLE thread = ::CreateThread(nullptr, 0, &detached_main, start, 0, nullptr);
  if (thread == nullptr) {
    delete start;
    ::FreeLibrary(module);
    return false;
  }
  ::CloseHandle(thread);
  return true;
}

}  // namespace zul::platform
