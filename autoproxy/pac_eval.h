// Running FindProxyForURL of a configuration script.
#pragma once

#include <string>

namespace zul::autoproxy {

// Evaluates SCRIPT and calls FindProxyForURL(URL, HOST); the answer text
// goes to ANSWER, what the engine printed meanwhile (its error texts, the
// script's alerts) to MESSAGES, at most LIMIT bytes of it.  0, or ZULPROXY_ERROR_BAD_AUTO_PROXY_SCRIPT,
// ZULPROXY_ERROR_AUTO_PROXY_SERVICE_ERROR.  The engine keeps one global
// context, so only one call may run in a process at a time: the script
// helper makes one call per process.
int run_find_proxy(const std::string& script, const std::string& url, const std::string& host,
                   std::string& answer, std::string& messages, size_t limit);

}  // namespace zul::autoproxy
