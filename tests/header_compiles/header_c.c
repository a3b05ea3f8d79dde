/* Compiled as strict C11: the public header must stand on its own. */
#include <zul.h>

#include <stddef.h>

_Static_assert(sizeof(ZUL_package_header) == 64, "package header is 64 bytes");
_Static_assert(sizeof(ZUL_obj_header) == 128, "object header is 128 bytes");
_Static_assert(offsetof(ZUL_obj_header, header_crc) == 124, "header_crc at 124");
_Static_assert(offsetof(ZUL_package_header, header_crc) == 60, "header_crc at 60");

int zul_header_c_sizes(void);
int zul_header_c_sizes(void) {
  ZUL_params list = {0};
  (void)list;
  return (int)(sizeof(ZUL_object_storage) + sizeof(ZUL_package) + sizeof(KT_conn));
}
