#include "support/process_stats.h"

#include <dirent.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace zul::test {
namespace {

std::string proc_path(pid_t pid, const char* leaf) {
  return (pid == 0 ? std::string("/proc/self") : "/proc/" + std::to_string(pid)) + "/" + leaf;
}

}  // namespace

int64_t status_kib(pid_t pid, const char* field) {
  std::ifstream in(proc_path(pid, "status"));
  const std::string key = std::string(field) + ":";
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, key.size(), key) == 0) return std::strtoll(line.c_str() + key.size(), nullptr, 10);
  return -1;
}

bool reset_peak_rss() {
  // "5" resets VmHWM to the current resident size.
  FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return false;
  bool ok = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

int open_fd_count(pid_t pid) {
  const std::string path = proc_path(pid, "fd");
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') ++count;
  closedir(dir);
  // The directory stream itself was one of them when counting our own.
  return pid == 0 ? count - 1 : count;
}

bool under_valgrind() {
  std::ifstream in("/proc/self/maps");
  std::string line;
  while (std::getline(in, line))
    if (line.find("vgpreload") != std::string::npos) return true;
  return false;
}

double thread_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The kernel keeps the peak itself, and it can be reset: nothing to watch.
struct PeakRss::Watch {};

PeakRss::~PeakRss() = default;

PeakRss::PeakRss() {
  reset_peak_rss();
  start_ = status_kib(0, "VmRSS");
}

int64_t PeakRss::growth_kib() const {
  const int64_t peak = status_kib(0, "VmHWM");
  if (peak < 0 || start_ < 0) return -1;
  // The kernel folds the current size into the peak lazily, so a peak read
  // just after a drop may lie a little below the size at the start.
  return peak > start_ ? peak - start_ : 0;
}

}  // namespace zul::test
