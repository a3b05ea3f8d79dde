// Ctrl-C of `zul.exe fetch` in the middle of a receive, under wine: a Linux
// `zul serve` sends a resumable object through a relay that stalls after
// 100000 bytes; the interrupt ends the fetch with exit code 130, keeps the
// object file and says so.  wine turns the SIGINT that a terminal sends on
// Ctrl-C into the console control event CTRL_C_EVENT, which reaches the
// program's console control handler as on Windows.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace zul::test;

namespace {

using Clock = std::chrono::steady_clock;

// Forwards one connection to TARGET until CUT bytes of the answer went
// back, then holds it open and silent until the client goes; at most 20 s.
void relay_then_stall(const Listener& listener, uint16_t target, size_t cut) {
  const int client = listener.accept_one(20000);
  if (client < 0) return;
  const int service = connect_loopback(target);
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  size_t sent_back = 0;
  char buf[8192];
  while (service >= 0 && sent_back < cut && Clock::now() < deadline) {
    if (poll_readable(client, 50) == 1) {
      const long n = recv_some(client, buf, sizeof buf);
      if (n <= 0 || send_some(service, buf, size_t(n)) != n) break;
    }
    if (poll_readable(service, 50) == 1) {
      const long n = recv_some(service, buf, std::min(sizeof buf, cut - sent_back));
      if (n <= 0 || send_some(client, buf, size_t(n)) != n) break;
      sent_back += size_t(n);
    }
  }
  while (Clock::now() < deadline) {
    if (poll_readable(client, 100) != 0 && recv_some(client, buf, sizeof buf) <= 0) break;
  }
  close_socket(service);
  close_socket(client);
}

// The Windows name of a Linux path of the build tree, on wine's Z: drive.
std::wstring on_z_drive(const std::string& unix_name) {
  std::wstring out = L"Z:";
  for (char c : unix_name) out += c == '/' ? L'\\' : wchar_t(static_cast<unsigned char>(c));
  return out;
}

// The Unix process id of the wine process whose command line holds TOKEN
// (0 when there is not exactly one).
long unix_pid_of(const std::string& token) {
  std::istringstream lines(run_output("ps -eo pid=,args="));
  long found = 0;
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("zul.exe") == std::string::npos || line.find(token) == std::string::npos) continue;
    found = std::atol(line.c_str());
    ++count;
  }
  return count == 1 ? found : 0;
}

// The first object file in DIR bigger than MIN_SIZE, within TIMEOUT.
std::string wait_for_object_file(const std::string& dir, uintmax_t min_size, std::chrono::seconds timeout) {
  for (const auto end = Clock::now() + timeout; Clock::now() < end;) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      if (it->path().filename().string().rfind("obj_", 0) == 0 && fs::file_size(it->path(), ec) > min_size)
        return it->path().filename().string();
    ::Sleep(20);
  }
  return {};
}

TEST(WindowsInterrupt, CtrlCOfAFetchKeepsTheResumableObjectAndExits130) {
  TempDir dir;
  const std::string here = unix_path(dir.path());
  ASSERT_FALSE(here.empty());
  fs::create_directory("root");
  write_file("content.bin", pattern_bytes(300000, 9));
  ASSERT_EQ(run(shell_quote(ZUL_HOST_CLI) + " pack -t DFSC content.bin root/one.obj >/dev/null"), 0);

  // The Linux service, stopped by its process id at the end.
  const uint16_t port = free_port();
  ASSERT_TRUE(start_linux("cd " + shell_quote(here) + " && echo $$ > serve.pid && exec " + shell_quote(ZUL_HOST_CLI) +
                          " serve --root root --port " + std::to_string(port) + " >serve.out 2>serve.err"));
  struct StopService {
    ~StopService() { run("[ -s serve.pid ] && kill $(cat serve.pid)"); }
  } stop_service;
  ASSERT_TRUE(wait_for_port(port, 20000)) << read_text("serve.err");

  Listener relay;
  std::thread staller([&] { relay_then_stall(relay, port, 100000); });
  const std::string out = "cut" + std::to_string(::GetCurrentProcessId());
  const std::string url = "http://127.0.0.1:" + std::to_string(relay.port);

  // zul.exe with its output streams in files.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE err = ::CreateFileW(L"fetch.err", GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
  HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(err, INVALID_HANDLE_VALUE);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul;
  si.hStdOutput = nul;
  si.hStdError = err;
  std::wstring line = L"zul.exe fetch " + fs::path(url).wstring() + L" --no-proxy --out " + fs::path(out).wstring();
  PROCESS_INFORMATION pi{};
  const BOOL started = ::CreateProcessW(on_z_drive(ZUL_TEST_ZUL_EXE).c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, nullptr, &si, &pi);
  ::CloseHandle(err);
  ::CloseHandle(nul);
  if (!started) staller.join();
  ASSERT_TRUE(started) << ::GetLastError();
  ::CloseHandle(pi.hThread);

  const std::string file = wait_for_object_file(out, 16384, std::chrono::seconds(20));
  const long pid = unix_pid_of("--out " + out);
  EXPECT_NE(pid, 0);
  if (!file.empty() && pid != 0) {
    EXPECT_EQ(run("kill -INT " + std::to_string(pid)), 0);
  }
  const auto t0 = Clock::now();
  const DWORD waited = ::WaitForSingleObject(pi.hProcess, 10000);
  if (waited != WAIT_OBJECT_0) ::TerminateProcess(pi.hProcess, 1);
  DWORD code = 0;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hProcess);
  staller.join();
  ASSERT_FALSE(file.empty()) << read_text("fetch.err");
  EXPECT_EQ(waited, WAIT_OBJECT_0);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(code, 130u) << read_text("fetch.err");

  // What was kept is named with the system's separator, with its size and
  // the command that resumes it.
  const std::string text = read_text("fetch.err");
  const std::string path = out + "\\" + file;
  ASSERT_TRUE(file_exists(path));
  EXPECT_NE(text.find("zul fetch: interrupted; " + path + ": " + std::to_string(fs::file_size(path)) +
                      " bytes of 300136 (DFSC), resumable: zul fetch --resume " + url + " --out " + out),
            std::string::npos)
      << text;
}

}  // namespace
