/* zulutil: the utility library of the zul transport -- proxy settings,
 * TCP connects (direct or through an HTTP forward proxy), socket time-outs
 * and Base64.  Plain C interface; char16_t texts are UTF-16, zero-terminated. */
#ifndef ZULUTIL_H
#define ZULUTIL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#else
#include <uchar.h>
#endif

#if defined(__GNUC__)
#define ZULUTIL_API __attribute__((visibility("default")))
#else
#define ZULUTIL_API
#endif

/* The proxy settings record, 2084 bytes.  The caller zeroes it before each
 * call of cfg_get_proxy_info.  The part from offset 12 on is the proxy
 * description handed to ConnectViaProxy_s. */
typedef struct proxy_settings {
  uint32_t reserved0;            /*    0 */
  int32_t enabled;               /*    4: non-zero: use a proxy */
  uint32_t reserved8;            /*    8 */
  uint8_t description[516];      /*   12: start of the proxy description */
  char16_t proxy_host[128];      /*  528: host, or a configuration-script URL */
  uint16_t proxy_port;           /*  784 */
  char16_t proxy_user[64];       /*  786: empty: no authentication */
  char16_t proxy_password[585];  /*  914 */
} proxy_settings;

/* Offset of the proxy description inside proxy_settings. */
#define ZULUTIL_PROXY_DESCRIPTION_OFFSET 12
/* Size of the Base64Encode output buffer. */
#define ZULUTIL_BASE64_OUTPUT_SIZE 576

/* Fills SETTINGS from the first proxy configuration that exists (see
 * docs/protocol.md).  Non-zero when settings are available, 0 when none are
 * configured, the file is malformed or unsafe (a message names it). */
ZULUTIL_API int cfg_get_proxy_info(proxy_settings *settings);
/* Opens a TCP connection to HOST:PORT (IPv4 or IPv6).  OPTION_A is the
 * connect time-out in seconds (0 or less: 30); OPTION_B is reserved.  The
 * socket, or -1. */
ZULUTIL_API int sock_connect_s(const char16_t *host, int port, int option_a, int option_b);
/* Opens a TCP connection to the HTTP forward proxy described by PROXY (the
 * settings record from offset 12); the caller's request heads then name the
 * target HOST:PORT in absolute form.  Options as sock_connect_s; ZERO is
 * always 0.  The socket, or -1. */
ZULUTIL_API int ConnectViaProxy_s(const void *proxy, const char16_t *host, int port,
                                  int option_a, int zero, int option_b);
/* Sets receive and send time-outs on SOCKET; -1 means the default (60 s).
 * 0 on success, -1 on failure. */
ZULUTIL_API int set_sock_timeout(int socket, int seconds);
/* Encodes LENGTH bytes as RFC 4648 Base64 into OUTPUT (576 bytes),
 * zero-terminated.  Non-zero on success, 0 when it does not fit. */
ZULUTIL_API int Base64Encode(const void *input, int length, char *output);

#ifdef __cplusplus
}
#endif

#endif
