/*
 * Draws one status line from three sources: the library's callback, update() and an optional
 * probe. The callback carries no object, so the constructor registers the bar in g_active and the
 * callback feeds whichever bar is there. Callback and update() both go through step(), which
 * limits the frame rate, lets the probe refresh the byte counts and calls draw(). One mutex guards
 * the bars and g_active. disable() works only on bars constructed after it.
 */
#include "progress.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>

#include <zul.h>

#include "common.h"
#include "platform/platform.h"

namespace zul::tool {

namespace {

// Recursive: a probe reports through set_object while a frame is made.
std::recursive_mutex g_mutex;
ProgressBar* g_active = nullptr;
std::atomic<bool> g_disabled{false};

constexpr int kWidth = 20;
constexpr auto kFrameInterval = std::chrono::milliseconds(100);

std::string clock_text(double seconds) {
  // 359999 seconds is 99:59:59, the longest time shown. draw() passes -1 for an estimate it cannot
  // make yet.
  if (!std::isfinite(seconds) || seconds < 0 || seconds > 359999) return "--:--";
  const long s = std::lround(seconds);
  char text[32];
  // 3725 seconds gives "1:02:05", 65 seconds "1:05".
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
}

}  // namespace

std::string byte_text(double count) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  size_t unit = 0;
  // 1536 becomes "1.5 KiB"; from TiB on the number just grows.
  while (count >= 1024 && unit + 1 < std::size(kUnits)) {
    count /= 1024;
    ++unit;
  }
  char text[32];
  if (unit == 0)
    std::snprintf(text, sizeof text, "%.0f B", count);
  else
    std::snprintf(text, sizeof text, "%.1f %s", count, kUnits[unit]);
  return text;
}

ProgressBar::ProgressBar(std::string phase, std::string name, std::string type, uint64_t total)
    : phase_(std::move(phase)), name_(std::move(name)), type_(std::move(type)), total_(total) {
  start_ = last_draw_ = std::chrono::steady_clock::now();
  std::lock_guard lock(g_mutex);
  active_ = !g_disabled && platform::is_terminal(2);
  if (active_) g_active = this;
}

ProgressBar::~ProgressBar() {
  std::lock_guard lock(g_mutex);
  if (g_active == this) g_active = nullptr;
  if (active_ && drawn_) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
  }
}

void ProgressBar::set_object(std::string name, std::string type, uint64_t done, uint64_t total) {
  std::lock_guard lock(g_mutex);
  // A new name means the next object has begun: the bytes of the one before move to earlier_, so
  // the speed still covers the whole work.
  if (name != name_) {
    earlier_ += done_;
    name_ = std::move(name);
  }
  type_ = std::move(type);
  done_ = done;
  total_ = total;
}

void ProgressBar::update(uint64_t done) {
  std::lock_guard lock(g_mutex);
  if (!active_) return;
  done_ = std::min(done, total_);
  step(total_ == 0 ? 0 : double(done_) / double(total_));
}

void ProgressBar::finish() {
  std::lock_guard lock(g_mutex);
  if (!active_) return;
  if (probe_) probe_(*this);
  // The larger value fills both, so the last line shows equal counts even when the total was
  // unknown or the final bytes were not reported.
  done_ = total_ = std::max(done_, total_);
  fraction_ = 1;
  draw(true);
  std::fputs("\n", stderr);
  std::fflush(stderr);
  // The finished line stays: nothing to wipe.
  drawn_ = false;
  active_ = false;
  if (g_active == this) g_active = nullptr;
}

void ZUL_CALL ProgressBar::callback(int value) {
  std::lock_guard lock(g_mutex);
  if (g_active == nullptr || value < 0 || value >= ZUL_PROGRESS_DONE) return;
  g_active->step(double(value) / ZUL_PROGRESS_DONE);
}

void ProgressBar::disable() { g_disabled = true; }

void ProgressBar::step(double fraction) {
  // Keeps the largest fraction seen, so a source that starts again from a low value does not move
  // the bar back.
  fraction_ = std::max(fraction_, std::min(fraction, 1.0));
  const auto now = std::chrono::steady_clock::now();
  if (drawn_ && now - last_draw_ < kFrameInterval) return;
  last_draw_ = now;
  if (probe_) probe_(*this);
  // Without bytes of its own, the bar counts them from the fraction.
  if (!probe_ && total_ != 0) done_ = std::max(done_, uint64_t(fraction_ * double(total_)));
  draw(false);
}

void ProgressBar::draw(bool force) {
  const int percent = std::clamp(int(fraction_ * 100), 0, 100);
  if (!force && drawn_ && percent < last_percent_) return;
  last_percent_ = std::max(percent, last_percent_);
  drawn_ = true;
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const double moved = double(earlier_ + done_);
  // 45% gives 45 * 20 / 100 = 9 marks of 20.
  const int filled = last_percent_ * kWidth / 100;
  std::string line = "\r" + phase_;
  if (!name_.empty()) line += " " + printable(name_, 48);
  if (!type_.empty()) line += " (" + printable(type_, 4) + ")";
  line += " [" + std::string(size_t(filled), '#') + std::string(size_t(kWidth - filled), '.') + "]";
  char text[48];
  std::snprintf(text, sizeof text, " %3d%%", last_percent_);
  line += text;
  if (total_ != 0) line += "  " + byte_text(double(done_)) + "/" + byte_text(double(total_));
  line += "  " + byte_text(moved / std::max(elapsed, 0.001)) + "/s";
  // 25% after 10 seconds leaves 10 * 0.75 / 0.25 = 30 seconds. Up to 0.5% or 0.2 seconds the ratio
  // is too rough, so dashes are shown.
  if (fraction_ >= 1)
    line += "  in " + clock_text(elapsed);
  else
    line += "  ETA " + clock_text(fraction_ > 0.005 && elapsed > 0.2 ? elapsed * (1 - fraction_) / fraction_ : -1);
  // Clears the rest of the line, where a longer earlier frame would otherwise show through.
  line += "\033[K";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace zul::tool
