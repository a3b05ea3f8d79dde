// The `zul serve` command as a child process: started with its standard
// error in a log file, watched through /proc (memory, descriptors) and
// stopped with SIGTERM as an operator would stop it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zul::test {

class ServeProcess {
 public:
  // Runs PROGRAM with ARGS, TMPDIR set to TMPDIR, standard error appended
  // to LOG_PATH, standard input and output on /dev/null.
  ServeProcess(const std::string& program, const std::vector<std::string>& args,
               const std::string& tmpdir, const std::string& log_path);
  ~ServeProcess();
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for the start-up line and gives the port it names; 0 when the
  // line did not come within TIMEOUT_MS or the process ended.
  uint16_t wait_for_port(int timeout_ms);
  // SIGTERM, then waits at most TIMEOUT_MS: the exit status, or -1 when the
  // process had to be killed or died of a signal.
  int stop(int timeout_ms);
  // The same without the signal, for a process told to stop already.
  int wait_exit(int timeout_ms);
  std::string log() const;

 private:
  pid_t pid_ = -1;
  std::string log_path_;
};

// `zul serve --root ROOT --port 0 --loops 2 EXTRA...`, with its temporary
// files in DIR/tmp and its standard error in DIR/serve.log; *PORT is the
// port it took, 0 when it did not start within 30 s.
std::unique_ptr<ServeProcess> start_serve(const std::string& dir, const std::string& root,
                                          const std::vector<std::string>& extra, uint16_t* port);

// How often WHAT occurs in TEXT (a log), matches not overlapping.
size_t count_of(const std::string& text, const std::string& what);

}  // namespace zul::test
