// The proxy settings in force, read afresh from the utility library.
#ifndef ZUL_TRANSPORT_PROXY_SETTINGS_H
#define ZUL_TRANSPORT_PROXY_SETTINGS_H

#include <zulutil.h>

namespace zul::transport {

// Zeroes SETTINGS and fills it from the utility library; true when a proxy
// is enabled.  A configuration that the utility library refuses records the
// reason ZUL_E_PROXY_CONFIG (file and line) and counts as no proxy.  The
// source is logged at debug level.
bool read_proxy_settings(proxy_settings& settings);

}  // namespace zul::transport

#endif
