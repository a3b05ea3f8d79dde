/*
 * Reduces a script's answer to the addresses worth trying, in one left-to-right pass over views of
 * the caller's text, copying an address only once it is accepted.
 */
#include "autoproxy/proxy_answer.h"

namespace zul::autoproxy {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Folds only TEXT, and only ASCII letters, so UPPER must already be in capitals; the locale plays
// no part.
bool equals_nocase(std::string_view text, std::string_view upper) {
  if (text.size() != upper.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

bool printable(std::string_view address) {
  for (unsigned char c : address)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

std::string proxy_list_from_answer(std::string_view answer) {
  std::string list;
  while (!answer.empty()) {
    size_t semicolon = answer.find(';');
    std::string_view entry = trim(answer.substr(0, semicolon));
    // The last entry has no semicolon; npos + 1 would wrap to 0 and the loop would never end.
    answer = semicolon == std::string_view::npos ? std::string_view() : answer.substr(semicolon + 1);
    if (entry.empty()) continue;
    size_t gap = 0;
    while (gap < entry.size() && !is_space(entry[gap])) ++gap;
    std::string_view keyword = entry.substr(0, gap);
    std::string_view address = trim(entry.substr(gap));
    // DIRECT is always a working choice, so nothing after it is consulted.
    if (equals_nocase(keyword, "DIRECT")) break;
    // The check covers all the text after the keyword, before the cut below: "PROXY a:1 x" gives
    // "a:1", but a tab in place of that inner space drops the entry.
    if (!equals_nocase(keyword, "PROXY") || address.empty() || !printable(address)) continue;
    // One address per entry; anything after it is not part of the proxy.
    size_t end = 0;
    while (end < address.size() && !is_space(address[end])) ++end;
    if (!list.empty()) list += ';';
    list.append(address.substr(0, end));
  }
  return list;
}

}  // namespace zul::autoproxy
