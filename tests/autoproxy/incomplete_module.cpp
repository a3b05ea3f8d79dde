// A module with only one of the three entry points.
#include "autoproxy/autoproxy.h"

extern "C" ZULPROXY_API zulproxy_session* zulproxy_open(void) {
  static int token;
  return reinterpret_cast<zulproxy_session*>(&token);
}
