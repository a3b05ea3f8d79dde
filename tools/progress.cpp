#include "progress.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include <zul.h>

#include "platform/platform.h"

namespace zul::tool {

namespace {
std::mutex g_mutex;
std::string g_label;
bool g_active = false;
int g_last = -1;
std::atomic<bool> g_disabled{false};

constexpr int kWidth = 30;

void draw(int value) {
  // "Done" (500) also comes from objects finished inside a larger transfer
  // and from the closing call, so it is not drawn: the bar just goes away.
  // Values never step back.
  if (value >= ZUL_PROGRESS_DONE || value < 0) return;
  int shown = value;
  int percent = shown * 100 / ZUL_PROGRESS_DONE;
  if (percent <= g_last) return;
  g_last = percent;
  int filled = shown * kWidth / ZUL_PROGRESS_DONE;
  std::string bar(size_t(filled), '#');
  bar.append(size_t(kWidth - filled), '.');
  std::fprintf(stderr, "\r%s [%s] %3d%%", g_label.c_str(), bar.c_str(), percent);
  std::fflush(stderr);
}
}  // namespace

ProgressBar::ProgressBar(std::string label) {
  std::lock_guard lock(g_mutex);
  g_active = !g_disabled && platform::is_terminal(2);
  g_label = std::move(label);
  g_last = -1;
}

ProgressBar::~ProgressBar() {
  std::lock_guard lock(g_mutex);
  if (g_active && g_last >= 0) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
  }
  g_active = false;
}

void ProgressBar::callback(int value) {
  std::lock_guard lock(g_mutex);
  if (g_active) draw(value);
}

void ProgressBar::disable() { g_disabled = true; }

}  // namespace zul::tool
