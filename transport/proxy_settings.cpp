/*
 * Reads the proxy values and then their origin, and reduces both to one answer: use a proxy or go
 * direct.
 */
#include "transport/proxy_settings.h"

#include <cstring>

#include "report/report.h"

namespace zul::transport {

bool read_proxy_settings(proxy_settings& settings) {
  std::memset(&settings, 0, sizeof settings);
  const bool available = cfg_get_proxy_info(&settings) != 0;
  char origin[512];
  const int state = cfg_get_proxy_origin(origin, sizeof origin);
  // A negative state overrules values already read; SETTINGS may still hold them, so callers must
  // go by the result.
  if (state < 0) {
    report::fail(ZUL_E_PROXY_CONFIG, "proxy settings malformed: %s", origin);
    report::log(ZUL_LOG_DEBUG, "zul: proxy settings refused (%s); going direct\n", origin);
    return false;
  }
  const bool enabled = available && settings.enabled != 0;
  report::log(ZUL_LOG_DEBUG, "zul: proxy settings from %s: %s\n", origin,
              enabled ? "proxy enabled" : "no proxy");
  return enabled;
}

}  // namespace zul::transport
