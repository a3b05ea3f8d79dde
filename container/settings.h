// Settings shared by every peer: the payload key and the two check words
// continued into the header checksums.  Built in, overridable once per
// process through the environment (see docs/protocol.md).
#pragma once

#include <array>
#include <cstdint>

namespace zul {

struct SharedSettings {
  std::array<uint8_t, 8> payload_key;
  std::array<uint8_t, 4> package_check_word;
  std::array<uint8_t, 4> object_check_word;
};

// The settings in force; read from the environment on first use, safely
// from any thread.
const SharedSettings& shared_settings();

}  // namespace zul
