// The progress bar of every long phase of the zul command, on standard
// error and only when standard error is a terminal:
//
//   receiving obj_0_q8RmZt (DFSC) [#########...........]  45%  13.5 MiB/30.0 MiB  2.1 MiB/s  ETA 0:08
//
// The library's progress callbacks give a fraction (0..500, 500 = done);
// the bar turns it into bytes with the total it was given, or shows the
// bytes a probe reports (the object file that a receive is writing).  A
// bar that finishes draws 100% and stays on its line; one that does not
// (a failure, an interrupt) is wiped.  Percentages never step back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <zul.h>

namespace zul::tool {

class ProgressBar {
 public:
  // PHASE names the work ("packing", "receiving"); NAME and TYPE the
  // object it is about (empty: not known yet); TOTAL its bytes (0: not
  // known).  At most one bar is active at a time.
  explicit ProgressBar(std::string phase, std::string name = {}, std::string type = {}, uint64_t total = 0);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // The object now worked on and its bytes: DONE of TOTAL.
  void set_object(std::string name, std::string type, uint64_t done, uint64_t total);
  // Bytes done of the total given; the fraction follows from them.
  void update(uint64_t done);
  // The work completed: 100% is drawn and the line kept.
  void finish();

  // Called before a frame is drawn (at most every 100 ms), to let the
  // owner report the object and its bytes through set_object.
  using Probe = std::function<void(ProgressBar&)>;
  void set_probe(Probe probe) { probe_ = std::move(probe); }

  // The callback to hand to the library; it feeds the active bar.  500
  // (also given for objects finished inside a larger transfer) is left to
  // finish().
  static void ZUL_CALL callback(int value);
  // Keeps bars off even on a terminal (--json, --quiet, --no-progress).
  static void disable();


 private:
  void step(double fraction);
  void draw(bool force);

  std::string phase_, name_, type_;
  uint64_t done_ = 0, total_ = 0;      // the object's bytes, for the text
  uint64_t earlier_ = 0;               // bytes of the objects before this one
  double fraction_ = 0;                // of the whole work
  int last_percent_ = -1;
  bool drawn_ = false;
  bool active_ = false;
  std::chrono::steady_clock::time_point start_, last_draw_;
  Probe probe_;
};

// "12.0 MiB", "512 B": COUNT bytes for a person.
std::string byte_text(double count);

}  // namespace zul::tool
