// Checking the URL whose proxy is asked for and taking its host.
#pragma once

#include <string>
#include <string_view>

namespace zul::autoproxy {

// The host of an http or https URL, without brackets, user information or
// port.  False (ZULPROXY_ERROR_INVALID_URL) for another scheme, an empty
// host, or a byte that cannot stand inside a script string literal: a
// quote, a backslash, a control character, space or DEL.  The URL and the
// host are handed to the script engine as literals.
bool target_host(std::string_view url, std::string& host);

}  // namespace zul::autoproxy
