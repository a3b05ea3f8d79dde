// HTTP heads written and read through a KT_conn (KT_write / KT_read), so
// that a TLS connection carries its heads inside TLS.  The exported
// BeginHttpRequest / BeginHttpResponse work on a bare socket.
#pragma once

#include <zul.h>

#include <string_view>

namespace zul::transport {

// The POST /muvupdate head for CONTENT_LENGTH body bytes.  It takes the
// proxy form (with proxy credentials) only when CONN was made by
// KT_connect through a proxy (road ZUL_ROAD_PROXY or ZUL_ROAD_DISCOVERED)
// and carries no TLS; otherwise the origin form, which a TLS connection
// through a proxy needs since its tunnel ends at the origin.  The head is written completely.  Its length,
// or -1 (a bad host, no memory, a failed write).
int write_request_head(KT_conn* conn, int content_length);

// Consumes a response head one byte at a time (at most 2047 bytes).
// 1 when the status begins with '2', else -1.
int read_response_head(KT_conn* conn);

// Opens a tunnel on CONN, connected to a proxy: "CONNECT AUTHORITY" (the
// target as "host:port", an IPv6 address in brackets) with the proxy
// credentials of the settings in force, written completely.  Its length,
// or -1 (a bad authority, no memory, a failed write).
int write_connect_head(KT_conn* conn, std::string_view authority);

// Consumes the proxy's answer to CONNECT one byte at a time (at most 2047
// bytes), so that the tunnel's first byte stays unread.  Its status code
// (100..999), or -1 when the head holds none.
int read_connect_status(KT_conn* conn);

// Server side: consumes a request head one byte at a time (at most 2047
// bytes).  1 for "POST" to "/muvupdate" in origin or absolute form
// ("http://host[:port]/muvupdate"), else -1.
int read_request_head(KT_conn* conn);

// Server side: "HTTP/1.1 200 OK" with Content-Length, written completely.
// Its length, or -1.
int write_response_head(KT_conn* conn, int content_length);

}  // namespace zul::transport
