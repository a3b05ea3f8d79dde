// The response head in front of every package that comes back: read one
// byte per receive, so that everything after its blank line stays for the
// package reader, and judged by its status.
#include <zul.h>

#include "platform/platform.h"
#include "transport/head_io.h"
#include "transport/http_head.h"

namespace zul::transport {
namespace {

template <class ReadOne>
int judge_response(ReadOne&& read_one) {
  char head[kHeadLimit + 1];
  read_head(read_one, head);
  return response_verdict(head);
}

}  // namespace

int read_response_head(KT_conn* conn) {
  if (conn == nullptr) return ZUL_E_FAIL;
  return judge_response([conn](char* byte) { return KT_read(conn, byte, 1); });
}

}  // namespace zul::transport

extern "C" ZUL_API int BeginHttpResponse(int32_t socket) {
  if (socket < 0) return ZUL_E_FAIL;
  return zul::transport::judge_response(
      [socket](char* byte) { return int(zul::platform::sock_recv(socket, byte, 1)); });
}
