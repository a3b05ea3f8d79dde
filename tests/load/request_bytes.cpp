/*
 * Captures what ZUL_send_request writes by giving it one end of a local socket pair while a thread
 * collects from the other; header fields are spliced into the captured bytes afterwards.
 */
#include "request_bytes.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "support/test_support.h"

namespace zul::test {

namespace {

void set_name(char16_t* field, const std::string& name) {
  std::u16string wide = u16(name);
  // The + 1 copies the terminating zero too; name and zero must fit the field, whose size is not
  // known here.
  std::memcpy(field, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
}

}  // namespace

void attach_file(ZUL_request& request, const std::string& path) {
  request.objects = static_cast<ZUL_object_storage*>(std::malloc(sizeof(ZUL_object_storage)));
  ZUL_init_object_storage(&request.objects[0]);
  set_name(request.objects[0].file_name, path);
  request.object_count = 1;
}

Bytes request_bytes(const std::string& command, const std::string& attachment,
                    const std::vector<std::pair<std::string, std::string>>& params) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {};
  KT_conn conn{};
  conn.sock = pair[0];
  conn.road = ZUL_ROAD_DIRECT;
  set_name(conn.host, "127.0.0.1");
  ZUL_request request;
  ZUL_init_request_for_sending(&request, command.c_str(), "2.0");
  if (!attachment.empty()) attach_file(request, attachment);
  for (const auto& [key, value] : params) ZUL_set_param(&request.params, key.c_str(), value.c_str());
  // The other end is read while the request is written, so that a request
  // larger than the socket buffers cannot stall the writer.
  Bytes bytes;
  std::thread reader([&bytes, fd = pair[1]] { bytes = read_until_closed(fd, 30000); });
  const int sent = ZUL_send_request(&conn, &request);
  ZUL_clear_request(&request);
  ::close(pair[0]);
  // Closing the sending end first is what ends the reader's stream; bytes may be used only after
  // this join.
  reader.join();
  ::close(pair[1]);
  // A failed send yields empty, never a partial request.
  return sent == 0 ? bytes : Bytes{};
}

Bytes with_field(const Bytes& request, const std::string& field) {
  std::string text(request.begin(), request.end());
  const size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos) return request;
  // Skips the last field's own line end: in "A: b\r\n\r\n" the match is at 4, so the field goes in
  // at 6, before the blank line.
  text.insert(end + 2, field);
  return to_bytes(text);
}

}  // namespace zul::test
