// KT_conn keeps one size and one set of offsets per ABI, since callers
// allocate it themselves.  This file includes nothing but the public header
// and <stddef.h>, so that it can also be checked for 32-bit x86 without a
// 32-bit C++ library (see tests/header).
#include <stddef.h>

#include <zul.h>

#if UINTPTR_MAX == UINT64_MAX
static_assert(sizeof(KT_conn) == 536);
static_assert(offsetof(KT_conn, tls_connection) == 8);
static_assert(offsetof(KT_conn, sock) == 16);
static_assert(offsetof(KT_conn, host) == 20);
static_assert(offsetof(KT_conn, port) == 532);
static_assert(offsetof(KT_conn, road) == 534);
#elif UINTPTR_MAX == UINT32_MAX
static_assert(sizeof(KT_conn) == 528);
static_assert(offsetof(KT_conn, tls_connection) == 4);
static_assert(offsetof(KT_conn, sock) == 8);
static_assert(offsetof(KT_conn, host) == 12);
static_assert(offsetof(KT_conn, port) == 524);
static_assert(offsetof(KT_conn, road) == 526);
#endif
static_assert(offsetof(KT_conn, tls_context) == 0);
static_assert(sizeof(KT_conn::road) == 2);
