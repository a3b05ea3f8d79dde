// One stretch of an answer after its head, as the event loop sends it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "catalogue.h"

namespace zul::service {

// Bytes in memory, or the first LENGTH bytes of an open file.
struct AnswerPart {
  std::shared_ptr<const std::vector<uint8_t>> bytes;
  std::shared_ptr<HeldFile> file;
  uint64_t length = 0;
};

}  // namespace zul::service
