// Socket time-outs, so that a silent peer cannot hold a connection forever.
#include "platform/platform.h"
#include "zulutil.h"

namespace {
constexpr int kDefaultSeconds = 60;
}  // namespace

extern "C" ZULUTIL_API int set_sock_timeout(int socket, int seconds) {
  if (socket < 0) return -1;
  if (seconds == -1) {
    // The default, unless the caller has already bounded the socket.
    if (zul::platform::sock_has_timeouts(socket)) return 0;
    seconds = kDefaultSeconds;
  }
  // 0 would mean "wait forever", which is what this call exists to prevent.
  if (seconds <= 0) return -1;
  return zul::platform::sock_set_timeouts(socket, std::chrono::seconds(seconds)) ? 0 : -1;
}
