// One text for every result and reason code of the interface.
#include "report/report.h"

namespace {

// The text is a string literal, which lives as long as the program, so callers may keep the
// pointer and must not free it.
struct CodeText {
  int code;
  const char* text;
};

// Rows are searched from the top and the first match wins, so their order is free, but a second
// row for the same code would never be reached. A new code needs a row here, or callers get the
// unknown text for it.
constexpr CodeText kTexts[] = {
    {ZUL_OK, "success"},
    {ZUL_E_FAIL, "failed (missing argument, no memory or I/O failure)"},
    {ZUL_E_CLOSED, "the peer closed the connection"},
    {ZUL_E_LOAD, "the package could not be loaded"},
    {ZUL_E_ARGS, "missing argument"},
    {ZUL_E_TYPES, "unknown object type or not exactly one command object"},
    {ZUL_E_DISCOVERY_ARGS, "proxy discovery: bad arguments"},
    {ZUL_E_DISCOVERY_UNAVAILABLE, "proxy discovery is unavailable"},
    {ZUL_E_DISCOVERY_LOGIN, "proxy discovery: the script server asked for a login"},
    {ZUL_E_DISCOVERY_LOOKUP, "proxy discovery: the script could not be fetched or run"},
    {ZUL_E_RESOLVE, "the host name did not resolve"},
    {ZUL_E_REFUSED, "the connection was refused"},
    {ZUL_E_CONNECT_TIMEOUT, "connecting timed out"},
    {ZUL_E_CONNECT, "the connection could not be made"},
    {ZUL_E_STALLED, "the transfer stalled"},
    {ZUL_E_DEADLINE, "the exchange did not finish within its deadline"},
    {ZUL_E_TLS_HANDSHAKE, "the TLS handshake failed"},
    {ZUL_E_TLS_VERIFY, "the peer certificate did not verify"},
    {ZUL_E_TLS_HOSTNAME, "the peer certificate does not match the host name"},
    {ZUL_E_TLS_CREDENTIALS, "the server credentials could not be loaded"},
    {ZUL_E_HTTP_STATUS, "the server answered with an HTTP status other than 2xx"},
    {ZUL_E_HTTP_HEAD, "no valid HTTP response head"},
    {ZUL_E_PROXY_AUTH, "the proxy requires authentication (407)"},
    {ZUL_E_PROXY_CONFIG, "the proxy settings are malformed"},
    {ZUL_E_PACKAGE, "the package was refused"},
    {ZUL_E_DISK_FULL, "no space left on the disk"},
    {ZUL_E_NO_MEMORY, "out of memory"},
    {ZUL_E_DISCOVERY_HELPER, "the proxy-script helper failed"},
};

}  // namespace

// Also supplies the text when fail gets a null or empty format: fail(ZUL_E_PROXY_AUTH, nullptr)
// records "the proxy requires authentication (407)".
extern "C" ZUL_API const char* ZUL_strerror(int code) {
  for (const CodeText& t : kTexts)
    if (t.code == code) return t.text;
  // The result is never null, so fail can copy it without a check.
  return "unknown error";
}
