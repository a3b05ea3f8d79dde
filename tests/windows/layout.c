/* The record sizes and offsets of both Windows ABIs, pinned: callers
 * allocate the records themselves, so a layout must never drift. */
#include <stddef.h>

#include <zul.h>
#include <zulutil.h>

/* These values are the same for 32-bit and 64-bit builds, so they stand outside the #if. */
_Static_assert(sizeof(proxy_settings) == 2084, "proxy_settings");
_Static_assert(offsetof(proxy_settings, proxy_host) == 528, "proxy_host");
_Static_assert(offsetof(proxy_settings, proxy_port) == 784, "proxy_port");
_Static_assert(offsetof(proxy_settings, proxy_user) == 786, "proxy_user");
_Static_assert(offsetof(proxy_settings, proxy_password) == 914, "proxy_password");
_Static_assert(sizeof(ZUL_package_header) == 64, "package header");
_Static_assert(sizeof(ZUL_obj_header) == 128, "object header");
/* wchar_t is 2 bytes on Windows too, which lets C callers pass L"..." texts as names. */
_Static_assert(sizeof(zul_char16) == 2, "UTF-16 units");
/* 128 is the size of ZUL_obj_header, so the name starts right where a header at the front of the
   record ends. */
_Static_assert(offsetof(ZUL_object_storage, file_name) == 128, "file_name");

#if defined(_WIN64)
/* 8 bytes more than on 32 bits (536 against 528): the record holds two TLS pointers, each 4 bytes
   wider here. The offsets of port and road move by the same 8. */
_Static_assert(sizeof(KT_conn) == 536, "KT_conn");
_Static_assert(offsetof(KT_conn, port) == 532, "KT_conn.port");
_Static_assert(offsetof(KT_conn, road) == 534, "KT_conn.road");
_Static_assert(sizeof(ZUL_params) == 56, "ZUL_params");
_Static_assert(sizeof(ZUL_object_storage) == 688, "ZUL_object_storage");
_Static_assert(offsetof(ZUL_object_storage, on_clear) == 672, "on_clear");
_Static_assert(sizeof(ZUL_package) == 10344, "ZUL_package");
_Static_assert(offsetof(ZUL_package, objects) == 10320, "objects");
_Static_assert(sizeof(ZUL_request) == 72, "ZUL_request");
_Static_assert(sizeof(ZUL_response) == 80, "ZUL_response");
#else
_Static_assert(sizeof(KT_conn) == 528, "KT_conn");
_Static_assert(offsetof(KT_conn, port) == 524, "KT_conn.port");
_Static_assert(offsetof(KT_conn, road) == 526, "KT_conn.road");
_Static_assert(sizeof(ZUL_params) == 32, "ZUL_params");
/* From on_clear to the end are 8 bytes (664 - 656), room for two 4-byte pointers; on 64 bits it is
   16 (688 - 672). */
_Static_assert(sizeof(ZUL_object_storage) == 664, "ZUL_object_storage");
_Static_assert(offsetof(ZUL_object_storage, on_clear) == 656, "on_clear");
_Static_assert(sizeof(ZUL_package) == 10328, "ZUL_package");
_Static_assert(offsetof(ZUL_package, objects) == 10316, "objects");
_Static_assert(sizeof(ZUL_request) == 40, "ZUL_request");
_Static_assert(sizeof(ZUL_response) == 44, "ZUL_response");
#endif
