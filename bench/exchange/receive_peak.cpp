// Receives one package holding a single file-backed object of the given
// payload size over loopback, for scripts/peak-memory-receive.
#include <stdlib.h>
#include <unistd.h>
#include <zul.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "package_stream.h"
#include "transport/connection.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: receive_peak PAYLOAD_BYTES\n");
    return 2;
  }
  const uint32_t payload = uint32_t(std::strtoul(argv[1], nullptr, 10));
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zul-peak-XXXXXX";
  std::string dir = mkdtemp(tmpl.data());
  auto previous = std::filesystem::current_path();
  // The working directory is changed before the load, so files created under relative names land
  // in the temporary directory.
  std::filesystem::current_path(dir);

  uint16_t port = 0;
  // Listening starts before the sender thread, so port is filled in and a connection can queue
  // until it is accepted.
  int listener = zul::bench::listen_loopback(port);
  const auto front = zul::bench::package_front(payload);
  std::thread sender([&] { zul::bench::send_package_stream(port, front, payload); });
  KT_conn conn{nullptr, nullptr, zul::bench::accept_one(listener), {}, 0, ZUL_ROAD_NONE};
  auto* package = new ZUL_package;
  int result = ZUL_load_package(zul::transport::conn_read, &conn, package, nullptr, 0);
  ZUL_clear_package(package, 1);
  delete package;
  // Closed before the join, so a sender still writing after a failed load gets an error and ends.
  close(conn.sock);
  sender.join();
  close(listener);

  // Cleanup comes before the result is looked at, so a failed receive also removes its directory.
  std::filesystem::current_path(previous);
  std::filesystem::remove_all(dir);
  if (result != 0) {
    std::fprintf(stderr, "receive failed: %d\n", result);
    return 1;
  }
  return 0;
}
