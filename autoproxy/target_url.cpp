#include "autoproxy/target_url.h"

#include "platform/platform.h"

namespace zul::autoproxy {

namespace {

// The script engine receives the URL and host inside quoted literals; a
// byte that could end or bend such a literal must not reach it.
bool literal_safe(unsigned char c) {
  return c > 0x20 && c != 0x7f && c != '\'' && c != '"' && c != '\\';
}

}  // namespace

bool target_host(std::string_view url, std::string& host) {
  host.clear();
  for (unsigned char c : url)
    if (!literal_safe(c)) return false;
  size_t start;
  if (zul::platform::starts_with_nocase(url, "http://"))
    start = 7;
  else if (zul::platform::starts_with_nocase(url, "https://"))
    start = 8;
  else
    return false;
  std::string_view authority = url.substr(start);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  std::string_view name;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    name = authority.substr(1, close - 1);
  } else {
    name = authority.substr(0, authority.find(':'));
  }
  if (name.empty()) return false;
  host.assign(name);
  return true;
}

}  // namespace zul::autoproxy
