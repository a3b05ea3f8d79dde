// How much memory and how many descriptors a process holds, for tests that
// show that memory stays bounded and descriptors come back: from /proc on
// Linux (process_stats.cpp), from the process's counters and the system's
// handle table on Windows (process_stats_win32.cpp).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>

#include "support/test_support.h"

namespace zul::test {

#if !defined(_WIN32)
// A "Vm..." figure of /proc/<pid>/status in KiB (FIELD e.g. "VmRSS",
// "VmHWM"); -1 when it cannot be read.  PID 0 is this process.
int64_t status_kib(pid_t pid, const char* field);
// Resets this process's peak resident size (VmHWM) to its current size.
bool reset_peak_rss();
#endif
// Descriptors open in process PID (0: this one; on Windows its handles,
// sockets and files among them); -1 when they cannot be counted.
int open_fd_count(pid_t pid = 0);

// The CPU time the calling thread has used, user and system, in seconds.
double thread_cpu_seconds();

// The growth of this process's peak resident size (Windows: its working
// set) over a stretch of work, from construction to growth_kib(): how far
// the peak rose above the size at the start (0 when it did not), or -1
// when the system cannot tell.
class PeakRss {
 public:
  PeakRss();
  ~PeakRss();
  PeakRss(const PeakRss&) = delete;
  PeakRss& operator=(const PeakRss&) = delete;
  int64_t growth_kib() const;
  int64_t start_kib() const { return start_; }

 private:
  // What the system needs to follow the peak (Windows: a sampler).
  struct Watch;
  int64_t start_ = -1;
  std::unique_ptr<Watch> watch_;
};

}  // namespace zul::test
