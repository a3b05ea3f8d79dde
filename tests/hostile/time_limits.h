// The clock of the deadline tests: how long a step took, and how far past
// its limit it may end.
#pragma once

#include <chrono>

#include "support/test_support.h"

namespace zul::test {

using Clock = std::chrono::steady_clock;

inline double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Beyond the limit itself: a second, more under valgrind, which slows the
// client's own work.
inline double slack() { return under_valgrind() ? 3.0 : 1.0; }

}  // namespace zul::test
