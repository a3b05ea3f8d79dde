// The response head in front of every package that comes back: read one
// byte per receive, so that everything after its blank line stays for the
// package reader, and judged by its status.
#include <zul.h>

#include "platform/platform.h"
#include "report/report.h"
#include "transport/head_io.h"
#include "transport/http_head.h"

namespace zul::transport {
namespace {

// The status code of a response head: the three digits after the protocol
// token and its blanks, or -1.
int status_of(const char* head) {
  size_t i = 0;
  while (static_cast<unsigned char>(head[i]) >= 0x21 && static_cast<unsigned char>(head[i]) <= 0x7F) ++i;
  while (head[i] == ' ') ++i;
  int status = 0;
  for (int d = 0; d < 3; ++d, ++i) {
    if (head[i] < '0' || head[i] > '9') return -1;
    status = status * 10 + (head[i] - '0');
  }
  return status;
}

// Says why a head was refused, unless the read itself already did (a
// stalled or overrun connection).
void report_verdict(const char* head, int verdict) {
  const int status = status_of(head);
  if (status >= 0) report::log(ZUL_LOG_DEBUG, "zul: HTTP status %d\n", status);
  if (verdict == 1 || report::last_code() != 0) return;
  if (head[0] == 0)
    report::fail(ZUL_E_HTTP_HEAD, "no HTTP response head: the connection closed or failed first");
  else if (status == 407)
    report::fail(ZUL_E_PROXY_AUTH, "the proxy requires authentication (HTTP status 407)");
  else if (status >= 0)
    report::fail(ZUL_E_HTTP_STATUS, "HTTP status %d", status);
  else
    report::fail(ZUL_E_HTTP_HEAD, "the answer is not an HTTP response head");
}

template <class ReadOne>
int judge_response(ReadOne&& read_one) {
  report::clear();
  char head[kHeadLimit + 1];
  read_head(read_one, head);
  const int verdict = response_verdict(head);
  report_verdict(head, verdict);
  return verdict;
}

}  // namespace

int read_connect_status(KT_conn* conn) {
  if (conn == nullptr) return -1;
  char head[kHeadLimit + 1];
  const HeadRead r = read_head([conn](char* byte) { return KT_read(conn, byte, 1); }, head);
  // A tunnel starts only after the whole head; a cut one opens none.
  if (!r.ended) return -1;
  return status_code(head);
}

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
