// Fetching a configuration script over http or https.
#pragma once

#include <string>

#include "autoproxy/session.h"

namespace zul::autoproxy {

// Starts the HTTP client once per process.  False when it cannot start.
bool start_http_client();

// Fetches URL into BODY (at most ZULPROXY_MAX_SCRIPT_SIZE bytes), without a
// proxy, following redirects to http and https only.  0, or one of the
// ZULPROXY_ERROR_* values.
int fetch_script(const std::string& url, const Timeouts& timeouts, std::string& body);

}  // namespace zul::autoproxy
