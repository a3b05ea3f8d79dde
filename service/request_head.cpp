/*
 * Parses an HTTP request head out of the collected bytes, from their start on each call, with no
 * state kept in between. Without a blank line within kHeadLimit the outcome is incomplete or
 * too_large. Once one is found, the kind is set to bad first and changed only after the checks for
 * another kind have passed, so a failed check can simply return.
 */
#include "request_head.h"

#include <charconv>
#include <cstring>

#include "util/authority.h"

namespace zul::service {

namespace {

constexpr std::string_view kUpdatePath = "/muvupdate";

bool equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// "/muvupdate", or "http://host[:port]/muvupdate" as a proxy passes it on:
// no user information; a port, when given, names 1 to 65535.
bool update_target(std::string_view target) {
  if (target == kUpdatePath) return true;
  if (target.size() < 7 || !equal_nocase(target.substr(0, 7), "http://")) return false;
  target.remove_prefix(7);
  const size_t slash = target.find('/');
  if (slash == 0 || slash == std::string_view::npos) return false;
  util::Authority authority;
  return util::split_authority(target.substr(0, slash), authority) == util::AuthorityFault::none &&
         !authority.has_userinfo && target.substr(slash) == kUpdatePath;
}

// True when the comma-separated VALUE of a Connection field holds TOKEN.
bool has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    if (equal_nocase(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

RequestHead parse_request_head(std::string_view bytes) {
  RequestHead head;
  const size_t end = bytes.find("\r\n\r\n");
  // A blank line that ends beyond the limit counts as absent; more than kHeadLimit bytes are then
  // in hand, so the kind is too_large and not incomplete.
  if (end == std::string_view::npos || end + 4 > kHeadLimit) {
    head.kind = bytes.size() >= kHeadLimit ? HeadKind::too_large : HeadKind::incomplete;
    return head;
  }
  head.length = end + 4;
  // Keeps the CRLF of the last line, so that every search for a line end below finds one, even in
  // a head without fields.
  const std::string_view text = bytes.substr(0, end + 2);
  head.kind = HeadKind::bad;
  if (text.find('\0') != std::string_view::npos) return head;

  const size_t line_end = text.find("\r\n");
  std::string_view line = text.substr(0, line_end);
  const size_t s1 = line.find(' ');
  const size_t s2 = s1 == std::string_view::npos ? s1 : line.find(' ', s1 + 1);
  if (s2 == std::string_view::npos) return head;
  const std::string_view method = line.substr(0, s1);
  const std::string_view target = line.substr(s1 + 1, s2 - s1 - 1);
  const std::string_view version = line.substr(s2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return head;
  bool close = false, keep = false;

  // Returns before the fields are read, so keep_alive stays false and content_length stays 0
  // whatever they say.
  if (method == "GET" && target == "/healthz") {
    head.kind = HeadKind::health;
    return head;
  }
  if (method != "POST" || !update_target(target)) return head;

  bool have_length = false, chunked = false;
  for (size_t at = line_end + 2; at < text.size();) {
    const size_t next = text.find("\r\n", at);
    std::string_view field = text.substr(at, next - at);
    at = next + 2;
    const size_t colon = field.find(':');
    if (colon == std::string_view::npos) return head;
    const std::string_view name = field.substr(0, colon);
    const std::string_view value = trim(field.substr(colon + 1));
    if (equal_nocase(name, "Content-Length")) {
      uint64_t n = 0;
      auto r = std::from_chars(value.data(), value.data() + value.size(), n);
      // The number must fill the whole value: "12a" stops at the a, and a sign or a number beyond
      // 64 bits gives an error code.
      if (r.ec != std::errc() || r.ptr != value.data() + value.size() || value.empty()) return head;
      // Two lengths that differ leave the body's end unknown.
      if (have_length && n != head.content_length) return head;
      have_length = true;
      head.content_length = n;
    } else if (equal_nocase(name, "Transfer-Encoding")) {
      chunked = true;
    } else if (equal_nocase(name, "Connection")) {
      close = close || has_token(value, "close");
      keep = keep || has_token(value, "keep-alive");
    }
  }
  if (chunked || !have_length) {
    // Both framings at once contradict each other about where the body ends, hence bad;
    // Transfer-Encoding alone, or neither, is no_length.
    head.kind = chunked && have_length ? HeadKind::bad : HeadKind::no_length;
    return head;
  }
  head.kind = HeadKind::update;
  head.keep_alive = !close && (version == "HTTP/1.1" || keep);
  return head;
}

}  // namespace zul::service
