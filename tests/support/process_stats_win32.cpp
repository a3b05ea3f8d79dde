// Open handles and memory of a process on Windows.  Sockets and files are
// both handles: the count a leak of either shows in.  The peak working set
// cannot be reset, so a sampler stands in for it where the process had
// reached higher before.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// psapi.h needs the types of windows.h first.
#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "support/process_stats.h"

namespace zul::test {
namespace {
// One row of the system's handle table as NtQuerySystemInformation gives
// it for its class 64 (the extended handle information).
struct HandleRow {
  void* object;
  ULONG_PTR process_id;
  ULONG_PTR handle;
  ULONG access;
  USHORT back_trace;
  USHORT type;
  ULONG attributes;
  ULONG reserved;
};
struct HandleTable {
  ULONG_PTR count;
  ULONG_PTR reserved;
  HandleRow rows[1];
};

// The handles of process PID in the system's handle table; -1 when it
// cannot be read.  wine answers GetProcessHandleCount with 0 but keeps
// this table.
int handles_in_system_table(DWORD pid) {
  using Query = LONG(WINAPI*)(int, void*, ULONG, ULONG*);
  static const auto query = reinterpret_cast<Query>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) return -1;
  constexpr int kExtendedHandleInformation = 64;
  constexpr LONG kLengthMismatch = LONG(0xC0000004);
  std::vector<ULONG_PTR> buffer(1 << 14);
  for (int attempt = 0; attempt < 16; ++attempt) {
    const ULONG bytes = ULONG(buffer.size() * sizeof(ULONG_PTR));
    ULONG needed = 0;
    const LONG status = query(kExtendedHandleInformation, buffer.data(), bytes, &needed);
    if (status == kLengthMismatch) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (status != 0) return -1;
    const auto* table = reinterpret_cast<const HandleTable*>(buffer.data());
    const size_t room = (bytes - offsetof(HandleTable, rows)) / sizeof(HandleRow);
    int count = 0;
    for (size_t i = 0; i < table->count && i < room; ++i) count += table->rows[i].process_id == pid;
    return count;
  }
  return -1;
}

// The handles of this process, counted by asking after each handle value
// in turn until 1024 in a row are not in use (handle values are given out
// lowest first, so the table has no gap that long).  Reading the system's
// handle table instead, after every run of a fault-injection sweep, crashed
// wine 8's server when other programs of the prefix were starting
// (docs/windows.md).
int own_handles_by_probing() {
  int count = 0;
  int misses = 0;
  for (uintptr_t value = 4; misses < 1024; value += 4) {
    DWORD flags = 0;
    if (::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
      ++count;
      misses = 0;
    } else {
      ++misses;
    }
  }
  return count;
}

struct Counters {
  int64_t working_set_kib = -1;
  int64_t peak_kib = -1;
};

Counters counters() {
  PROCESS_MEMORY_COUNTERS c{};
  c.cb = sizeof c;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &c, sizeof c)) return {};
  return {int64_t(c.WorkingSetSize / 1024), int64_t(c.PeakWorkingSetSize / 1024)};
}

double seconds(const FILETIME& t) {
  ULARGE_INTEGER v;
  v.LowPart = t.dwLowDateTime;
  v.HighPart = t.dwHighDateTime;
  return double(v.QuadPart) / 1e7;  // 100 ns units
}

}  // namespace

int open_fd_count(pid_t pid) {
  const DWORD id = pid == 0 ? ::GetCurrentProcessId() : DWORD(pid);
  HANDLE process =
      pid == 0 ? ::GetCurrentProcess() : ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
  DWORD count = 0;
  const BOOL ok = process != nullptr && ::GetProcessHandleCount(process, &count);
  if (pid != 0 && process != nullptr) ::CloseHandle(process);
  // A live process always holds some handles: 0 is a count not kept.
  if (ok && count != 0) return int(count);
  if (id == ::GetCurrentProcessId()) {
    // The lowest of three counts a few milliseconds apart: another thread
    // of the test (a loopback server waiting on its listener) may hold a
    // handle for a moment; a count one lower after a run than before it
    // was seen once under load.
    int lowest = own_handles_by_probing();
    for (int i = 0; i < 2; ++i) {
      ::Sleep(3);
      lowest = std::min(lowest, own_handles_by_probing());
    }
    return lowest;
  }
  return handles_in_system_table(id);
}

double thread_cpu_seconds() {
  FILETIME created, ended, kernel, user;
  if (!GetThreadTimes(GetCurrentThread(), &created, &ended, &kernel, &user)) return 0;
  return seconds(kernel) + seconds(user);
}

// The peak working set of a process cannot be reset.  When the stretch
// raises it, the new peak is exact; when an earlier part of the test had
// reached higher, a thread samples the working set every millisecond and
// the highest sample stands for the peak.
struct PeakRss::Watch {
  int64_t peak_at_start = -1;
  std::atomic<int64_t> highest{-1};
  std::atomic<bool> stop{false};
  std::thread sampler;

  void sample() {
    const int64_t now = counters().working_set_kib;
    int64_t seen = highest.load();
    while (now > seen && !highest.compare_exchange_weak(seen, now)) {
    }
  }
};

PeakRss::PeakRss() : watch_(std::make_unique<Watch>()) {
  Watch& w = *watch_;
  std::atomic<bool> running{false};
  w.sampler = std::thread([&w, &running] {
    w.sample();
    running = true;
    while (!w.stop) {
      Sleep(1);
      w.sample();
    }
  });
  // The sampler's own stack is in the working set before the start is
  // taken.
  while (!running) Sleep(1);
  const Counters at_start = counters();
  start_ = at_start.working_set_kib;
  w.peak_at_start = at_start.peak_kib;
}

PeakRss::~PeakRss() {
  watch_->stop = true;
  watch_->sampler.join();
}

int64_t PeakRss::growth_kib() const {
  watch_->sample();
  const Counters now = counters();
  if (start_ < 0 || now.peak_kib < 0) return -1;
  int64_t top = watch_->highest.load();
  if (now.peak_kib > watch_->peak_at_start) top = std::max(top, now.peak_kib);
  return top > start_ ? top - start_ : 0;
}

}  // namespace zul::test
