// The clock of the deadline tests: how long a step took, how far past its
// limit it may end, and the cases of connects that must fail.
#pragma once

#include <zul.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "support/test_support.h"

namespace zul::test {

using Clock = std::chrono::steady_clock;

inline double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A connect that must fail: to HOST and PORT under LIMITS, with REASON,
// within LIMIT_SECONDS (and slack).  SILENT_RESOLVER: the name goes to a
// name server that never answers.
struct ConnectCase {
  const char* name;
  std::u16string host;
  uint16_t port;
  KT_limits limits;
  int reason;
  double limit_seconds;
  bool silent_resolver = false;
};

// Beyond the limit itself: a second, more under valgrind, which slows the
// client's own work.
inline double slack() { return under_valgrind() ? 3.0 : 1.0; }

}  // namespace zul::test
