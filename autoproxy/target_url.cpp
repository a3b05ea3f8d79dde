#include "autoproxy/target_url.h"

#include <curl/curl.h>

#include <memory>
#include <string_view>

#include "platform/platform.h"

namespace zul::autoproxy {

namespace {

// The script engine receives the URL and host inside quoted literals; a
// byte that could end or bend such a literal must not reach it.
bool literal_safe(unsigned char c) {
  return c > 0x20 && c != 0x7f && c != '\'' && c != '"' && c != '\\';
}

using Url = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;
using CurlText = std::unique_ptr<char, decltype(&curl_free)>;

// Part PART of URL, or an empty holder when the URL has none.
CurlText part_of(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK) text = nullptr;
  return CurlText(text, &curl_free);
}

}  // namespace

bool target_host(std::string_view url, std::string& host) {
  host.clear();
  for (unsigned char c : url)
    if (!literal_safe(c)) return false;
  if (!zul::platform::starts_with_nocase(url, "http://") &&
      !zul::platform::starts_with_nocase(url, "https://"))
    return false;
  // libcurl splits the URL, as it will when the script is fetched.
  Url parsed(curl_url(), &curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK)
    return false;
  // libcurl takes port 0; no connection can be made to it.
  if (const CurlText port = part_of(parsed.get(), CURLUPART_PORT); port && std::string_view(port.get()) == "0")
    return false;
  const CurlText name = part_of(parsed.get(), CURLUPART_HOST);
  if (!name) return false;
  std::string_view text(name.get());
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (text.empty()) return false;
  host.assign(text);
  return true;
}

}  // namespace zul::autoproxy
