// Proxy discovery through the run-time module libzulproxy.so.
#pragma once

#include <chrono>
#include <optional>

namespace zul::transport {

// Finds the proxy for TARGET_URL (UTF-8) by the configuration script at
// SCRIPT_URL.  RESULT (RESULT_SIZE bytes, at least 21) receives the first
// proxy as "host:port" -- any scheme prefix dropped -- or an empty text when
// the script names none, the proxy does not fit, or the proxy's host is the
// target URL's host (reached directly, so that nothing meant for a proxy
// goes to the target).  *ERROR (may be null)
// receives -1 for bad arguments, the error value of a failed lookup, else 0.
// Results: 0, ZUL_E_DISCOVERY_ARGS, ZUL_E_DISCOVERY_UNAVAILABLE (the module
// is missing or incomplete; it is loaded once per process and never again),
// ZUL_E_DISCOVERY_LOGIN (a logon was demanded, and again when asked with
// automatic logon), ZUL_E_DISCOVERY_LOOKUP (any other failure, also a
// lookup cut short by DEADLINE: the fetch of the script and its run keep
// within it where the module allows).  What the script engine printed is
// logged as debug lines.
int discover_proxy(const char16_t* script_url, const char* target_url, char* result, int result_size,
                   int* error,
                   std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace zul::transport
