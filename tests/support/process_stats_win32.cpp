// Open handles of a process on Windows, where sockets and files are both
// handles: the count a leak of either shows in.  Resident memory has no
// resettable peak here; only the handle count is given.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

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
  return handles_in_system_table(id);
}

}  // namespace zul::test
