// Resident memory and open descriptors of a process (on Linux from /proc), for
// tests that show that memory stays bounded and descriptors come back.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "support/test_support.h"

namespace zul::test {

// A "Vm..." figure of /proc/<pid>/status in KiB (FIELD e.g. "VmRSS",
// "VmHWM"); -1 when it cannot be read.  PID 0 is this process.
int64_t status_kib(pid_t pid, const char* field);
// Resets this process's peak resident size (VmHWM) to its current size.
bool reset_peak_rss();
// Descriptors open in process PID (0: this one; on Windows its handles,
// sockets and files among them); -1 when they cannot be counted.
int open_fd_count(pid_t pid = 0);

// The growth of this process's peak resident size over a stretch of work:
// the peak is reset on construction, and growth_kib() gives how far the
// peak rose above the size at that moment (0 when it did not), or -1 when
// /proc cannot tell.
class PeakRss {
 public:
  PeakRss();
  int64_t growth_kib() const;
  int64_t start_kib() const { return start_; }

 private:
  int64_t start_ = -1;
};

}  // namespace zul::test
