// A progress bar on standard error, drawn only when standard error is a
// terminal, fed by the library's progress callbacks (0..500, 500 = done).
#pragma once

#include <string>

namespace zul::tool {

class ProgressBar {
 public:
  // Starts a bar labelled LABEL; at most one is active at a time.
  explicit ProgressBar(std::string label);
  // Clears the bar's line.
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // The callback to hand to the library; it feeds the active bar.
  static void callback(int value);
  // Keeps bars off even on a terminal (for --json or --quiet runs).
  static void disable();
};

}  // namespace zul::tool
