// The running program, the environment and run-time loading.
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "platform/platform.h"

namespace zul::platform {

// Locates the running program and loaded modules, and wraps the environment, dynamic loading and
// detached threads. Failures come back as an empty string, null or false, not as exceptions from
// the loader or the thread start.
std::string program_directory() {
  char path[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  // readlink adds no terminating null, so the length comes from its result.
  std::string full(path, size_t(n));
  size_t slash = full.rfind('/');
  // A program at "/zul" gives "/", not an empty string.
  return slash == std::string::npos ? std::string() : full.substr(0, slash == 0 ? 1 : slash);
}

std::string module_directory(const void* address) {
  Dl_info info{};
  if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
  std::string full = info.dli_fname;
  size_t slash = full.rfind('/');
  return slash == std::string::npos ? std::string(".") : full.substr(0, slash);
}

const char* env(const char* name) { return std::getenv(name); }

std::vector<std::string> program_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void* load_library(const char* path) { return ::dlopen(path, RTLD_NOW | RTLD_LOCAL); }

void* find_symbol(void* library, const char* name) {
  return library ? ::dlsym(library, name) : nullptr;
}

bool start_detached_thread(std::function<void()> body) {
  try {
    // The catch covers only the start; an exception that escapes body on the new thread terminates
    // the process.
    std::thread(std::move(body)).detach();
    return true;
  } catch (...) {  // no thread or no memory
    return false;
  }
}

}  // namespace zul::platform
