/* zulproxy: proxy discovery by automatic configuration script, the module
 * that the transport loads at run time (libzulproxy.so).  The loader looks
 * up the three entry points below by name; the module keeps no state of
 * its own besides the sessions it hands out.
 *
 * Error values are the ones the Windows HTTP stack gives for the same
 * situations, so that the transport's diagnostic line reads the same on
 * every platform:
 *
 *   ZULPROXY_ERROR_NOT_ENOUGH_MEMORY       8  memory ran out
 *   ZULPROXY_ERROR_INVALID_PARAMETER      87  missing argument
 *   ZULPROXY_ERROR_INSUFFICIENT_BUFFER   122  the proxy list does not fit
 *   ZULPROXY_ERROR_TIMEOUT             12002  the script server took too long
 *   ZULPROXY_ERROR_INVALID_URL         12005  malformed script or target URL,
 *                                             or a target URL holding a byte
 *                                             that cannot stand in a script
 *                                             string (quote, backslash,
 *                                             control character, space)
 *   ZULPROXY_ERROR_UNRECOGNIZED_SCHEME 12006  script URL (or a redirect) not
 *                                             http or https
 *   ZULPROXY_ERROR_LOGIN_FAILURE       12015  the script server answered 401
 *                                             or 407
 *   ZULPROXY_ERROR_BAD_AUTO_PROXY_SCRIPT
 *                                      12166  the script does not parse, has
 *                                             no FindProxyForURL, fails when
 *                                             run, or holds a zero byte
 *   ZULPROXY_ERROR_UNABLE_TO_DOWNLOAD_SCRIPT
 *                                      12167  any other fetch failure: no
 *                                             server, refused, TLS failure,
 *                                             a status other than 2xx, a
 *                                             script above 1 MiB
 *   ZULPROXY_ERROR_SCRIPT_EXECUTION_ERROR
 *                                      12177  the script helper overran its
 *                                             deadline, died (a crash, the
 *                                             memory or CPU limit), was
 *                                             killed, or gave a malformed
 *                                             reply
 *   ZULPROXY_ERROR_AUTO_PROXY_SERVICE_ERROR
 *                                      12178  the script engine cannot start:
 *                                             no script helper, or it cannot
 *                                             be started
 */
#ifndef ZUL_AUTOPROXY_H
#define ZUL_AUTOPROXY_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ZULPROXY_API __attribute__((visibility("default")))
#else
#define ZULPROXY_API
#endif

#define ZULPROXY_ERROR_NOT_ENOUGH_MEMORY 8
#define ZULPROXY_ERROR_INVALID_PARAMETER 87
#define ZULPROXY_ERROR_INSUFFICIENT_BUFFER 122
#define ZULPROXY_ERROR_TIMEOUT 12002
#define ZULPROXY_ERROR_INVALID_URL 12005
#define ZULPROXY_ERROR_UNRECOGNIZED_SCHEME 12006
#define ZULPROXY_ERROR_LOGIN_FAILURE 12015
#define ZULPROXY_ERROR_BAD_AUTO_PROXY_SCRIPT 12166
#define ZULPROXY_ERROR_UNABLE_TO_DOWNLOAD_SCRIPT 12167
#define ZULPROXY_ERROR_SCRIPT_EXECUTION_ERROR 12177
#define ZULPROXY_ERROR_AUTO_PROXY_SERVICE_ERROR 12178

/* Largest configuration script the module fetches. */
#define ZULPROXY_MAX_SCRIPT_SIZE (1024 * 1024)

/* Default time-outs in milliseconds, also used for values of 0 or less. */
#define ZULPROXY_DEFAULT_RESOLVE_MS 10000
#define ZULPROXY_DEFAULT_CONNECT_MS 10000
#define ZULPROXY_DEFAULT_SEND_MS 5000
#define ZULPROXY_DEFAULT_RECEIVE_MS 5000

typedef struct zulproxy_session zulproxy_session;

/* Names under which the loader finds the entry points. */
#define ZULPROXY_OPEN_SYMBOL "zulproxy_open"
#define ZULPROXY_SET_TIMEOUTS_SYMBOL "zulproxy_set_timeouts"
#define ZULPROXY_GET_PROXY_SYMBOL "zulproxy_get_proxy_for_url"
#define ZULPROXY_FIND_PROXY_SYMBOL "zulproxy_find_proxy"

/* Opens a session with the default time-outs.  The session may be used by
 * several threads at once and lives until the process ends.  NULL when
 * memory runs out or the HTTP client cannot start. */
ZULPROXY_API zulproxy_session *zulproxy_open(void);

/* Sets the session's four time-outs in milliseconds; a value of 0 or less
 * keeps that time-out's default, so no fetch is ever unbounded.  Name
 * resolution and connecting together bound the connection set-up; all four
 * together bound the whole fetch of the script.  1, or 0 for a missing
 * session. */
ZULPROXY_API int zulproxy_set_timeouts(zulproxy_session *session, int resolve_ms,
                                       int connect_ms, int send_ms, int receive_ms);

/* Fetches the configuration script at SCRIPT_URL (UTF-8, http or https,
 * no proxy, redirects followed only to http or https) and runs its
 * FindProxyForURL for TARGET_URL (UTF-8) and that URL's host, in a helper
 * process of its own under a deadline and memory and CPU limits (see
 * docs/proxy-discovery.md).  A successful answer is kept for a short time
 * per script URL and target URL and given again without a fetch.
 *
 * On success gives 1, sets *ERROR to 0 and writes into PROXY_LIST
 * (PROXY_LIST_SIZE bytes) the proxies of the answer in order, each as the
 * script gave it after "PROXY", joined by ";" with no spaces: the answer
 * "PROXY a:1; PROXY b:2; DIRECT" gives "a:1;b:2".  The list ends at the
 * first "DIRECT"; entries of other kinds (SOCKS, ...) are skipped, and so
 * is an address that holds a control character.  An empty list means the
 * target is to be reached directly.
 *
 * On failure gives 0, sets *ERROR to one of the values above and leaves
 * PROXY_LIST empty (when it has room for the terminator).  AUTO_LOGON asks
 * for a logon with the user's own credentials when the server demands
 * one; this module holds no such credentials, so a server that demands a
 * logon is answered as without it.  ERROR may be NULL. */
ZULPROXY_API int zulproxy_get_proxy_for_url(zulproxy_session *session, const char *script_url,
                                            const char *target_url, int auto_logon,
                                            char *proxy_list, size_t proxy_list_size,
                                            int *error);

/* As zulproxy_get_proxy_for_url, and besides:
 * - BUDGET_MS above 0 bounds the whole call: the fetch of the script and
 *   the helper's run keep within it (the helper's own deadline still
 *   applies when it is shorter); a fetch or run cut short by it fails
 *   with ZULPROXY_ERROR_TIMEOUT.  0 or less: no bound beyond those.
 * - MESSAGES (MESSAGES_SIZE bytes; may be NULL) receives what the script
 *   engine printed during the run: its error texts and the script's
 *   alerts, cut to fit and terminated; empty for an answer from the
 *   cache or a helper that died. */
ZULPROXY_API int zulproxy_find_proxy(zulproxy_session *session, const char *script_url,
                                     const char *target_url, int auto_logon, char *proxy_list,
                                     size_t proxy_list_size, int *error, int budget_ms,
                                     char *messages, size_t messages_size);

typedef zulproxy_session *(*zulproxy_open_fn)(void);
typedef int (*zulproxy_set_timeouts_fn)(zulproxy_session *, int, int, int, int);
typedef int (*zulproxy_get_proxy_for_url_fn)(zulproxy_session *, const char *, const char *, int,
                                             char *, size_t, int *);
typedef int (*zulproxy_find_proxy_fn)(zulproxy_session *, const char *, const char *, int, char *,
                                      size_t, int *, int, char *, size_t);

#ifdef __cplusplus
}
#endif

#endif
