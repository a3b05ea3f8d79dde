// A loopback peer that sends one package holding a single file-backed
// object, for the receive benchmark and the peak-memory probe.
#pragma once

#include <cstdint>
#include <vector>

namespace zul::bench {

// The 64-byte package header and the 128-byte header of one "DFSA" object
// of PAYLOAD_LEN bytes.
std::vector<uint8_t> package_front(uint32_t payload_len);

// Connects to 127.0.0.1:PORT and writes FRONT, then PAYLOAD_LEN payload
// bytes from a 16 KiB pattern block; closes.  False on a failed write.
bool send_package_stream(uint16_t port, const std::vector<uint8_t>& front, uint64_t payload_len);

// A listening socket on 127.0.0.1 (port chosen by the kernel).
int listen_loopback(uint16_t& port);
int accept_one(int listener);

}  // namespace zul::bench
