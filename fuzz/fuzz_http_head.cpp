// HTTP head reading.  Byte 0 chooses how the peer sends: bit 0 clear, the
// whole input at once; set, one byte per send from a thread of its own.
// The rest (at most 8 KiB, so that it fits a socket buffer) is what the
// peer sends before it shuts its side down.  It is read three times, each
// over a fresh socket pair:
//   BeginHttpResponse on the bare socket,
//   the response head reader on a plain KT_conn,
//   the request head reader on a plain KT_conn.
// Each must consume exactly up to the first blank line (CR LF CR LF or
// LF LF), at most 2047 bytes and at most what was sent, leave the rest in
// the socket, and give the verdict of the model below.
#include <zul.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz/fuzz_support.h"
#include "platform/platform.h"
#include "transport/http_head.h"

namespace {

using zul::fuzz::Bytes;

constexpr size_t kMaxHead = 8 * 1024;
constexpr size_t kLimit = 2047;

// Bytes a head reader takes: up to and including the first blank line,
// at most kLimit, at most what there is.
size_t model_consumed(const Bytes& in, bool* ended) {
  *ended = false;
  size_t n = 0;
  while (n < kLimit && n < in.size()) {
    ++n;
    if (n >= 2 && in[n - 1] == '\n' && in[n - 2] == '\n') *ended = true;
    if (n >= 4 && in[n - 4] == '\r' && in[n - 3] == '\n' && in[n - 2] == '\r' && in[n - 1] == '\n')
      *ended = true;
    if (*ended) break;
  }
  return n;
}

// The status verdict, over the head as a zero-terminated text: past the
// protocol token (bytes 0x21 to 0x7F) comes one separator byte; the status
// starts right after it, or after one more space, with '2'.
int model_response(const Bytes& head) {
  std::string text(head.begin(), head.end());
  text.resize(std::strlen(text.c_str()));  // the text ends at its first NUL
  size_t i = 0;
  while (i < text.size() && uint8_t(text[i]) >= 0x21 && uint8_t(text[i]) <= 0x7F) ++i;
  if (i >= text.size()) return -1;  // no separator: only the token, or nothing
  const std::string_view after = std::string_view(text).substr(i + 1);
  if (after.starts_with("2") || after.starts_with(" 2")) return 1;
  return -1;
}

bool lower_equals(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = char(c + ('a' - 'A'));
    if (c != lower[i]) return false;
  }
  return true;
}

// The request verdict: a whole head without NUL bytes whose first line is
//   POST <target> HTTP/1.1 (or HTTP/1.0), CR optional at its end,
// with the target "/muvupdate" or "http://host[:port]/muvupdate": no '@',
// a host that is not empty (an IPv6 literal in brackets, after which only
// the port may come; any other host ends at the first ':'), and a port,
// when a ':' introduces one, of 1 to 5 digits naming 1 to 65535.
int model_request(const Bytes& head, bool ended) {
  if (!ended || std::find(head.begin(), head.end(), 0) != head.end()) return -1;
  std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!line.starts_with("POST ")) return -1;
  line.remove_prefix(5);
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) return -1;
  const std::string_view target = line.substr(0, space);
  const std::string_view version = line.substr(space + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return -1;
  if (target == "/muvupdate") return 1;
  if (target.size() < 7 || !lower_equals(target.substr(0, 7), "http://")) return -1;
  std::string_view rest = target.substr(7);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos || rest.substr(slash) != "/muvupdate") return -1;
  std::string_view host = rest.substr(0, slash);
  if (host.find('@') != std::string_view::npos) return -1;
  std::string_view port;
  bool has_port = false;
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return -1;
    const std::string_view after = host.substr(close + 1);
    if (!after.empty() && after[0] != ':') return -1;
    has_port = !after.empty();
    if (has_port) port = after.substr(1);
    host = host.substr(1, close - 1);
  } else if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
    has_port = true;
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return -1;
  if (has_port) {
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return -1;
    const int value = std::stoi(std::string(port));
    if (value < 1 || value > 65535) return -1;
  }
  return 1;
}

void send_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t k = zul::platform::sock_send(fd, p, n);
    FUZZ_CHECK(k > 0);
    p += k;
    n -= size_t(k);
  }
}

// Sends INPUT on a fresh socket pair (whole or trickled), runs READ on the
// other end, and checks what it consumed.  READ's verdict.  (Where the
// system has no socket pairs this is a loopback TCP connection: 8 KiB sent
// whole still fits its buffers before anything reads.)
int run_reader(const Bytes& input, bool trickle, const std::function<int(int)>& read) {
  int fds[2];
  FUZZ_CHECK(zul::platform::sock_pair(fds));
  const int reader = fds[0], writer = fds[1];
  std::thread peer;
  if (trickle) {
    peer = std::thread([&input, writer] {
      for (uint8_t byte : input) send_all(writer, &byte, 1);
      zul::platform::sock_shutdown(writer, false);
    });
  } else {
    send_all(writer, input.data(), input.size());
    zul::platform::sock_shutdown(writer, false);
  }
  const int verdict = read(reader);
  // What the reader left must be the rest of the input, untouched.
  Bytes rest;
  uint8_t buffer[4096];
  for (;;) {
    const ssize_t k = zul::platform::sock_recv(reader, buffer, sizeof buffer);
    FUZZ_CHECK(k >= 0);
    if (k == 0) break;
    rest.insert(rest.end(), buffer, buffer + k);
  }
  if (peer.joinable()) peer.join();
  zul::platform::sock_close(reader);
  zul::platform::sock_close(writer);
  bool ended = false;
  const size_t consumed = model_consumed(input, &ended);
  FUZZ_CHECK(consumed <= kLimit);
  FUZZ_CHECK(rest.size() == input.size() - consumed);
  FUZZ_CHECK(std::equal(rest.begin(), rest.end(), input.begin() + std::ptrdiff_t(consumed)));
  return verdict;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool trickle = data[0] & 1;
  const Bytes input(data + 1, data + std::min(size, kMaxHead + 1));
  bool ended = false;
  const size_t consumed = model_consumed(input, &ended);
  const Bytes head(input.begin(), input.begin() + std::ptrdiff_t(consumed));
  const int response = model_response(head);

  FUZZ_CHECK(run_reader(input, trickle, [](int sock) { return BeginHttpResponse(sock); }) ==
             response);

  const auto on_conn = [](int (*reader)(KT_conn*)) {
    return [reader](int sock) {
      KT_conn conn{};
      conn.sock = sock;
      return reader(&conn);
    };
  };
  FUZZ_CHECK(run_reader(input, trickle, on_conn(zul::transport::read_response_head)) == response);
  FUZZ_CHECK(run_reader(input, trickle, on_conn(zul::transport::read_request_head)) ==
             model_request(head, ended));
  return 0;
}
