/* zulutil: the utility library of the zul transport -- proxy settings,
 * TCP connects (direct or through an HTTP forward proxy), socket time-outs
 * and Base64.  Plain C interface; zul_char16 texts are UTF-16, zero-terminated. */
#ifndef ZULUTIL_H
#define ZULUTIL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#elif !defined(_WIN32)
#include <uchar.h>
#endif

/* ZULUTIL_API marks the offered functions.  On Windows they are exported by
 * zulutil.dll (ZULUTIL_BUILDING is defined while it is compiled) and
 * imported by callers; define ZULUTIL_STATIC to link its objects into a
 * program directly. */
#if defined(_WIN32)
#if defined(ZULUTIL_BUILDING)
#define ZULUTIL_API __declspec(dllexport)
#elif defined(ZULUTIL_STATIC)
#define ZULUTIL_API
#else
#define ZULUTIL_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define ZULUTIL_API __attribute__((visibility("default")))
#else
#define ZULUTIL_API
#endif

/* The calling convention of every function here, the same as zul.h's:
 * __stdcall on 32-bit Windows on x86 (plain export names), the platform's
 * only convention elsewhere. */
#if defined(_WIN32) && (defined(__i386__) || defined(_M_IX86))
#define ZUL_CALL __stdcall
#else
#define ZUL_CALL
#endif

/* A UTF-16 code unit: wchar_t on Windows, zul_char16 elsewhere. */
#ifndef ZUL_CHAR16_DEFINED
#define ZUL_CHAR16_DEFINED
#if defined(_WIN32)
typedef wchar_t zul_char16;
#else
typedef char16_t zul_char16;
#endif
#endif

/* The proxy settings record, 2084 bytes.  The caller zeroes it before each
 * call of cfg_get_proxy_info.  The part from offset 12 on is the proxy
 * description handed to ConnectViaProxy_s. */
typedef struct proxy_settings {
  uint32_t reserved0;              /*    0 */
  int32_t enabled;                 /*    4: non-zero: use a proxy */
  uint32_t reserved8;              /*    8 */
  uint8_t description[516];        /*   12: start of the proxy description */
  zul_char16 proxy_host[128];      /*  528: host, or a configuration-script URL */
  uint16_t proxy_port;             /*  784 */
  zul_char16 proxy_user[64];       /*  786: empty: no authentication */
  zul_char16 proxy_password[585];  /*  914 */
} proxy_settings;

/* Offset of the proxy description inside proxy_settings. */
#define ZULUTIL_PROXY_DESCRIPTION_OFFSET 12
/* Size of the Base64Encode output buffer. */
#define ZULUTIL_BASE64_OUTPUT_SIZE 576

/* Fills SETTINGS from the first proxy configuration that exists (see
 * docs/proxy.md): the file named by ZUL_PROXY_CONFIG,
 * $XDG_CONFIG_HOME/zul/proxy.conf (or ~/.config/zul/proxy.conf),
 * /etc/zul/proxy.conf, and when no file exists the http_proxy (or
 * HTTP_PROXY) environment variable.  Read afresh on every call.
 * Returns 1 when settings are available (ENABLED tells whether a proxy is
 * to be used), 0 when SETTINGS is NULL, nothing is configured, or the
 * configuration is malformed or unsafe (a file holding a password that
 * group or others can read); then one line on standard error names the
 * file and line.  The password is never printed.  On 0 the record is all
 * zeros. */
ZULUTIL_API int ZUL_CALL cfg_get_proxy_info(proxy_settings *settings);
/* Tells where the calling thread's last cfg_get_proxy_info call took its
 * settings from.  Returns 1 when it loaded them (TEXT: the file's path, or
 * "environment variable http_proxy" or "... HTTP_PROXY"), 0 when nothing
 * was configured or no call was made yet (TEXT: "none"), -1 when it refused
 * a malformed or unsafe configuration (TEXT: "FILE:LINE: reason", or
 * "FILE: reason" / "VARIABLE: reason" when no line applies).  The text
 * never holds a password or the contents of a line.  When TEXT is given
 * and SIZE is above 0, at most SIZE - 1 bytes are written, then a zero. */
ZULUTIL_API int ZUL_CALL cfg_get_proxy_origin(char *text, int size);
/* Opens a TCP connection to HOST:PORT, trying every IPv4 and IPv6 address
 * that HOST resolves to in turn.  OPTION_A is the connect time-out in
 * seconds for the name lookup and all addresses together (0 or less: 30);
 * OPTION_B is reserved and ignored.  sock_connect_outcome tells afterwards
 * what the call met.
 * Returns the connected, blocking socket (close-on-exec, TCP_NODELAY),
 * which the caller closes, or -1 for a missing HOST, a PORT outside
 * 1..65535, a name that does not resolve, or no address answering. */
ZULUTIL_API int ZUL_CALL sock_connect_s(const zul_char16 *host, int port, int option_a,
                                        int option_b);
/* Opens a TCP connection to the HTTP forward proxy described by PROXY: the
 * settings record from offset 12 (ZULUTIL_PROXY_DESCRIPTION_OFFSET) on,
 * whose proxy_host and proxy_port are used.  Nothing is sent: the caller's
 * request heads then name the target HOST:PORT in absolute form.  OPTION_A
 * and OPTION_B as for sock_connect_s; ZERO is always 0 and ignored.
 * Returns the socket, or -1 for a missing PROXY or HOST, a PORT outside
 * 1..65535, or a proxy that cannot be reached. */
ZULUTIL_API int ZUL_CALL ConnectViaProxy_s(const void *proxy, const zul_char16 *host, int port,
                                           int option_a, int zero, int option_b);
/* As sock_connect_s and ConnectViaProxy_s, with the connect time-out
 * (name lookup and all addresses together) given as TIMEOUT_MS
 * milliseconds (0 or less: 30 s).  Same results; sock_connect_outcome
 * tells what the call met. */
ZULUTIL_API int ZUL_CALL sock_connect_ms(const zul_char16 *host, int port, int timeout_ms);
ZULUTIL_API int ZUL_CALL ConnectViaProxy_ms(const void *proxy, const zul_char16 *host, int port,
                                            int timeout_ms);
/* How the calling thread's last connect call of the four above
 * ended: 0 when it connected (or no call was made yet), else one of these.
 * When TEXT is given and SIZE is above 0, TEXT receives one line per
 * address tried, "ADDRESS port PORT: OUTCOME\n" (OUTCOME: connected,
 * refused, timed out, failed), or one line naming the host when none was
 * tried (OUTCOME: does not resolve, name lookup timed out, ...), cut to
 * SIZE - 1 bytes and terminated.  A name lookup that outlasts the time-out
 * is ZULUTIL_CONNECT_TIMEOUT. */
#define ZULUTIL_CONNECT_RESOLVE 1 /* the name did not resolve */
#define ZULUTIL_CONNECT_REFUSED 2 /* the (last) address refused */
#define ZULUTIL_CONNECT_TIMEOUT 3 /* the time-out ran out (lookup included) */
#define ZULUTIL_CONNECT_FAILED 4  /* anything else: bad port, unreachable */
ZULUTIL_API int ZUL_CALL sock_connect_outcome(char *text, int size);
/* Sets the receive and send time-outs of SOCKET to SECONDS; -1 means the
 * default of 60 s.  Returns 0, or -1 for a bad socket, a SECONDS of 0 or
 * below other than -1 (no time-out is never set), or when the system
 * refuses. */
ZULUTIL_API int ZUL_CALL set_sock_timeout(int socket, int seconds);
/* Encodes LENGTH bytes at INPUT as RFC 4648 Base64 (with padding) into
 * OUTPUT, a buffer of ZULUTIL_BASE64_OUTPUT_SIZE (576) bytes, and
 * terminates it; at most 429 input bytes fit.  Returns 1, or 0 for a
 * missing pointer, a negative LENGTH or an input that does not fit; then
 * OUTPUT (when given) holds the empty text. */
ZULUTIL_API int ZUL_CALL Base64Encode(const void *input, int length, char *output);

#ifdef __cplusplus
}
#endif

#if defined(__cplusplus) && defined(_WIN32)
/* C++ on Windows: the connects take char16_t host names (u"...") as well. */
inline int sock_connect_s(const char16_t *host, int port, int option_a, int option_b) {
  return sock_connect_s(reinterpret_cast<const wchar_t *>(host), port, option_a, option_b);
}
inline int ConnectViaProxy_s(const void *proxy, const char16_t *host, int port, int option_a,
                             int zero, int option_b) {
  return ConnectViaProxy_s(proxy, reinterpret_cast<const wchar_t *>(host), port, option_a, zero,
                           option_b);
}
#endif

#endif
