/*
 * Turns requests and other events into single text or JSON lines and writes them to standard
 * error. The log formats and writes a line at once, while a batch uses the same formatting but
 * gathers lines until its owner flushes it, it grows past its bound or it is destroyed. Only the
 * final write takes the lock. A batch has no lock of its own, so it belongs to one thread, and the
 * log must outlive it.
 */
#include "access_log.h"

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "common.h"
#include "platform/platform.h"

namespace zul::service {

namespace {

constexpr size_t kBatchBytes = 32 * 1024;  // a batch writes itself out past this

}  // namespace

void AccessLog::write_out(const std::string& lines) {
  // Whole lines in one go under the lock, so that lines of several loops
  // never interleave.
  std::lock_guard lock(mutex_);
  platform::write_full(2, lines.data(), lines.size());
}

std::string AccessLog::request_line(const AccessRecord& r, const std::string& time) const {
  if (format_ == LogFormat::json) {
    // The duration is cut to three decimals here: 1.2346 becomes 1234 and then 1.234, where the
    // text form rounds to 1.235.
    nlohmann::json j = {{"time", time},
                        {"peer", r.peer},
                        {"command", r.command},
                        {"status", r.status},
                        {"outcome", r.outcome},
                        {"request_bytes", r.request_bytes},
                        {"response_bytes", r.response_bytes},
                        {"duration_ms", double(int64_t(r.duration_ms * 1000)) / 1000}};
    if (r.objects >= 0) j["objects"] = r.objects;
    if (!r.reason.empty()) j["reason"] = r.reason;
    // With the replace handler, bytes that are not valid UTF-8 become replacement characters; the
    // default handler would throw.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  }
  std::string line;
  line.reserve(160);
  line += time;
  line += ' ';
  line += r.peer;
  line += ' ';
  if (!r.command.empty()) {
    line += r.command;
    line += ' ';
  }
  if (r.objects >= 0) {
    line += "objects=";
    line += std::to_string(r.objects);
    line += ' ';
  }
  line += "-> ";
  line += r.outcome;
  if (!r.reason.empty()) {
    line += " (";
    line += r.reason;
    line += ')';
  }
  // Two 20-digit counts and the fixed parts take 53 characters, which leaves 42 for the duration
  // before the line end would be cut off.
  char tail[96];
  std::snprintf(tail, sizeof tail, " in=%llu out=%llu %.3fms\n", static_cast<unsigned long long>(r.request_bytes),
                static_cast<unsigned long long>(r.response_bytes), r.duration_ms);
  line += tail;
  return line;
}

std::string AccessLog::event_line(const std::string& peer, const std::string& text, const std::string& time) const {
  if (format_ == LogFormat::json) {
    nlohmann::json j = {{"time", time}, {"event", text}};
    if (!peer.empty()) j["peer"] = peer;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  }
  return time + " " + (peer.empty() ? "" : peer + " ") + text + "\n";
}

void AccessLog::request(const AccessRecord& r) {
  if (enabled_) write_out(request_line(r, tool::utc_timestamp()));
}

void AccessLog::event(const std::string& peer, const std::string& text) {
  if (enabled_) write_out(event_line(peer, text, tool::utc_timestamp()));
}

const std::string& AccessLog::Batch::now_text() {
  // The text changes once a second; making it is a good part of a line.
  const std::time_t now = std::time(nullptr);
  // The initial -1 differs from the current time, so the first call makes the text.
  if (now != second_) {
    second_ = now;
    second_text_ = tool::utc_timestamp();
  }
  return second_text_;
}

void AccessLog::Batch::add(const std::string& line) {
  lines_ += line;
  // Checked after appending, so a batch can pass the bound by up to one line, and lines are never
  // split between writes.
  if (lines_.size() >= kBatchBytes) flush();
}

void AccessLog::Batch::request(const AccessRecord& r) {
  if (log_.enabled_) add(log_.request_line(r, now_text()));
}

void AccessLog::Batch::event(const std::string& peer, const std::string& text) {
  if (log_.enabled_) add(log_.event_line(peer, text, now_text()));
}

void AccessLog::Batch::flush() {
  if (lines_.empty()) return;
  log_.write_out(lines_);
  lines_.clear();
  // clear() keeps the capacity. Swapping with an empty string gives the memory back once it
  // exceeds 131072 bytes.
  if (lines_.capacity() > 4 * kBatchBytes) std::string().swap(lines_);
}

}  // namespace zul::service
