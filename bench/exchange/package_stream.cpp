/*
 * Both ends of a loopback exchange: a listener on a kernel-chosen port, and a sender that connects
 * to it and streams one package. The caller first gets the port from the listener and the two
 * sealed headers from the front builder. It then runs the sender alongside its own accept and
 * reads. The payload is generated from a repeated block, so its size costs no memory.
 */
#include "package_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zul.h>

#include <cstring>

#include "container/checksum.h"
#include "container/fields.h"

namespace zul::bench {

std::vector<uint8_t> package_front(uint32_t payload_len) {
  std::vector<uint8_t> front(pkg::kSize + obj::kSize, 0);
  ZUL_package_header header;
  // The package length counts the object header too: a payload of 1000 gives 1128.
  ZUL_create_package_hdr(&header, ZUL_PROTOCOL_VERSION, uint32_t(obj::kSize) + payload_len, 1);
  std::memcpy(front.data(), &header, pkg::kSize);
  uint8_t* object = front.data() + pkg::kSize;
  std::memcpy(object, "DFSA", 4);
  store_le32(object + obj::kPayloadLen, payload_len);
  store_le32(object + obj::kHeaderLen, obj::kSize);
  seal_object_header(object);
  return front;
}

static bool send_all(int fd, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  while (n > 0) {
    // MSG_NOSIGNAL turns a peer that has closed into a failed send instead of a SIGPIPE that would
    // end the process.
    ssize_t k = ::send(fd, b, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    b += k;
    n -= size_t(k);
  }
  return true;
}

bool send_package_stream(uint16_t port, const std::vector<uint8_t>& front, uint64_t payload_len) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return false;
  }
  static uint8_t block[16384];
  for (size_t i = 0; i < sizeof block; ++i) block[i] = uint8_t(i * 131 + 7);
  bool ok = send_all(fd, front.data(), front.size());
  for (uint64_t left = payload_len; ok && left > 0;) {
    // The last piece may be short: 40000 bytes go out as 16384, 16384 and 7232.
    size_t n = left < sizeof block ? size_t(left) : sizeof block;
    ok = send_all(fd, block, n);
    left -= n;
  }
  close(fd);
  return ok;
}

int listen_loopback(uint16_t& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still zero, which asks the kernel to pick one; getsockname reads the
  // choice back.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

int accept_one(int listener) { return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }

}  // namespace zul::bench
