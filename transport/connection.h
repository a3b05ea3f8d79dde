// Internal operations of the connection layer shared with the exchange.
#pragma once

#include <zul.h>

namespace zul::transport {

// The reader that package loading uses (a ZUL_reader): one KT_read, with -1 for a failed
// read and -4 (ZUL_E_CLOSED) when the peer has closed.
int ZUL_CALL conn_read(KT_conn* conn, void* buffer, int size);

// True when a read on CONN would not wait now: bytes the TLS layer holds
// already, or bytes, a close or an error on the socket.  Never waits.
bool conn_input_waiting(KT_conn* conn);

// True when files may go out on CONN through send_file_part: a socket
// without TLS objects and a platform that offers it.
bool can_send_file(const KT_conn* conn);
// Sends at most LENGTH bytes of file FD from OFFSET on CONN's socket, as
// KT_write sends (the same deadlines and stall time-outs, the same
// reasons), the bytes going from the file to the socket without passing
// through the caller.  The count sent, 0 at the file's end, or ZUL_E_FAIL.
int64_t send_file_part(KT_conn* conn, int fd, int64_t offset, size_t length);

// Bodies of KT_read_nowait and KT_write_nowait.
int read_nowait(KT_conn* conn, void* buffer, int32_t size, int32_t* out_count);
int write_nowait(KT_conn* conn, const void* bytes, int32_t length, int32_t* out_count);

// Makes CONN empty: no TLS objects, no socket, no host, ZUL_ROAD_NONE.
void make_empty(KT_conn* conn);

}  // namespace zul::transport
