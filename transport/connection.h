// Internal operations of the connection layer shared with the exchange.
#pragma once

#include <zul.h>

namespace zul::transport {

// The reader that package loading uses (a ZUL_reader): one KT_read, with -1 for a failed
// read and -4 (ZUL_E_CLOSED) when the peer has closed.
int ZUL_CALL conn_read(KT_conn* conn, void* buffer, int size);

// Makes CONN empty: no TLS objects, no socket, no host, ZUL_ROAD_NONE.
void make_empty(KT_conn* conn);

}  // namespace zul::transport
