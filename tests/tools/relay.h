// A relay on loopback between a client and a service, for the command's
// tests: it cuts, holds or changes what the service answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "support/test_support.h"

namespace zul::test {

// Called with each piece of the answer before it goes back to the client:
// BYTES (N of them, which it may change in place) start at offset AT of the
// answer.
using RelayEdit = std::function<void(char* bytes, size_t n, size_t at)>;

// Forwards one connection to TARGET and cuts it once CUT bytes of the
// answer have gone back to the client (or when either side closes); with
// HOLD, the connection then stays open, silent, until the client goes.
// Bounded to ten seconds.
void relay_once(const Listener& listener, uint16_t target, size_t cut, bool hold = false, const RelayEdit& edit = {});

}  // namespace zul::test
