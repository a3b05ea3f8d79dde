// Runs the built zul command as a child process: one-shot runs with their
// exit code and output, and background services that are stopped at the end.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zul::test {

struct CliResult {
  int exit_code = -1;  // -1: killed (time-out) or not started
  std::string out;
  std::string err;
};

using Env = std::vector<std::pair<std::string, std::string>>;

// Runs zul with ARGS in the current directory, at most TIMEOUT_S seconds,
// standard input read from the file INPUT (default: /dev/null).
CliResult run_zul(const std::vector<std::string>& args, const Env& env = {}, int timeout_s = 60,
                  const std::string& input = {});

// The same with standard error on a pseudo-terminal (standard output stays
// a pipe), as a user at a terminal runs it.  The terminal turns "\n" into
// "\r\n".
// STOP_WHEN, when given, is asked every 50 ms with the output so far; once
// it answers true the program gets SIGTERM (for one that runs until told,
// as serve does).
using StopWhen = std::function<bool(const CliResult&)>;
CliResult run_zul_on_terminal(const std::vector<std::string>& args, const Env& env = {}, int timeout_s = 60,
                              const StopWhen& stop_when = {});

// Runs PROGRAM (looked up on PATH) with ARGS as run_zul runs zul.
CliResult run_program(const std::string& program, const std::vector<std::string>& args, int timeout_s = 60);

// A program running in the background, its standard error kept in a file;
// stopped with SIGTERM (then SIGKILL) when the object goes.
class Background {
 public:
  Background(const std::string& program, const std::vector<std::string>& args, const Env& env = {});
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  // Sends SIGTERM and waits at most TIMEOUT_S seconds; the exit code, or -1.
  int stop(int timeout_s = 10);
  // Waits at most TIMEOUT_S seconds for the program to end by itself.
  int wait(int timeout_s = 10);
  // Sends SIGNAL to the program while it runs.
  void send_signal(int signal) const;
  // Standard output and error so far.
  std::string err() const;
  // Waits at most TIMEOUT_S seconds until the output holds TEXT.
  bool wait_for_output(const std::string& text, int timeout_s = 20);

 private:
  int pid_ = -1;
  int status_ = -1;
  std::string err_file_;
};

// Background "zul serve" with ARGS.
Background start_zul(const std::vector<std::string>& args, const Env& env = {});

// The path of the zul binary under test.
const char* zul_path();

// True when PROGRAM can be found on PATH.
bool have_program(const std::string& program);

}  // namespace zul::test
