// POSIX systems have no proxy discovery of their own: the discovery module
// does it.
#include "platform/platform.h"

namespace zul::platform {

bool start_system_proxy_lookup() { return false; }

bool system_proxy_for_url(const char*, const char*, bool, char* proxy_list, size_t list_size,
                          int* error) {
  if (proxy_list != nullptr && list_size > 0) proxy_list[0] = '\0';
  if (error != nullptr) *error = -1;
  return false;
}

}  // namespace zul::platform
