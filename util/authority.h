// The authority part of a URL, "[userinfo@]host[:port]", split in one
// place for every URL the code reads: the proxy settings, the service's
// request target and the command's service URL.
#pragma once

#include <charconv>
#include <cstdint>
#include <string_view>

namespace zul::util {

struct Authority {
  bool has_userinfo = false;
  std::string_view userinfo;  // before the last '@'
  std::string_view host;      // an IPv6 literal without its brackets
  bool has_port = false;
  uint16_t port = 0;  // 1 to 65535 when has_port
};

enum class AuthorityFault { none, unclosed_bracket, junk_after_host, bad_port, no_host };

// A port: 1 to 5 decimal digits naming 1 to 65535, nothing else.
constexpr bool parse_port(std::string_view text, uint16_t& port) {
  if (text.empty() || text.size() > 5) return false;
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535)
    return false;
  port = uint16_t(value);
  return true;
}

// Splits TEXT, the authority alone (scheme and path already taken off).
// The user information ends at the last '@'; an IPv6 literal stands in
// brackets, and only a port may follow it; elsewhere the host ends at the
// first ':', after which the port must follow.  What the host may hold is
// the caller's to check.
constexpr AuthorityFault split_authority(std::string_view text, Authority& out) {
  out = Authority{};
  if (const size_t at = text.rfind('@'); at != std::string_view::npos) {
    out.has_userinfo = true;
    out.userinfo = text.substr(0, at);
    text.remove_prefix(at + 1);
  }
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return AuthorityFault::unclosed_bracket;
    out.host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return AuthorityFault::junk_after_host;
      out.has_port = true;
      port = rest.substr(1);
    }
  } else {
    const size_t colon = text.find(':');
    out.host = text.substr(0, colon);
    if (colon != std::string_view::npos) {
      out.has_port = true;
      port = text.substr(colon + 1);
    }
  }
  if (out.host.empty()) return AuthorityFault::no_host;
  if (out.has_port && !parse_port(port, out.port)) return AuthorityFault::bad_port;
  return AuthorityFault::none;
}

}  // namespace zul::util
