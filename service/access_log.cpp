#include "access_log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "common.h"

namespace zul::service {

void AccessLog::write_line(const std::string& line) {
  // One write per line, so lines of several loops never interleave.
  std::lock_guard lock(mutex_);
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += size_t(n);
  }
}

void AccessLog::request(const AccessRecord& r) {
  if (!enabled_) return;
  if (format_ == LogFormat::json) {
    nlohmann::json j = {{"time", tool::utc_timestamp()},
                        {"peer", r.peer},
                        {"command", r.command},
                        {"status", r.status},
                        {"outcome", r.outcome},
                        {"request_bytes", r.request_bytes},
                        {"response_bytes", r.response_bytes},
                        {"duration_ms", double(int64_t(r.duration_ms * 1000)) / 1000}};
    if (r.objects >= 0) j["objects"] = r.objects;
    if (!r.reason.empty()) j["reason"] = r.reason;
    write_line(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    return;
  }
  std::string line = tool::utc_timestamp() + " " + r.peer + " ";
  if (!r.command.empty()) line += r.command + " ";
  if (r.objects >= 0) line += "objects=" + std::to_string(r.objects) + " ";
  line += "-> " + r.outcome;
  if (!r.reason.empty()) line += " (" + r.reason + ")";
  char tail[96];
  std::snprintf(tail, sizeof tail, " in=%llu out=%llu %.3fms\n", static_cast<unsigned long long>(r.request_bytes),
                static_cast<unsigned long long>(r.response_bytes), r.duration_ms);
  write_line(line + tail);
}

void AccessLog::event(const std::string& peer, const std::string& text) {
  if (!enabled_) return;
  if (format_ == LogFormat::json) {
    nlohmann::json j = {{"time", tool::utc_timestamp()}, {"event", text}};
    if (!peer.empty()) j["peer"] = peer;
    write_line(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    return;
  }
  write_line(tool::utc_timestamp() + " " + (peer.empty() ? "" : peer + " ") + text + "\n");
}

}  // namespace zul::service
