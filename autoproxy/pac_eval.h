// Running FindProxyForURL of a configuration script.
#pragma once

#include <string>

namespace zul::autoproxy {

// Evaluates SCRIPT and calls FindProxyForURL(URL, HOST); the answer text
// goes to ANSWER.  0, or ZULPROXY_ERROR_BAD_AUTO_PROXY_SCRIPT,
// ZULPROXY_ERROR_AUTO_PROXY_SERVICE_ERROR.  The engine keeps one global
// context, so only one call may run in a process at a time: the script
// helper makes one call per process.
int run_find_proxy(const std::string& script, const std::string& url, const std::string& host,
                   std::string& answer);

}  // namespace zul::autoproxy
