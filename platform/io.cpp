// The switch that lets tests put another I/O table in the system's place.
#include <atomic>

#include "platform/platform.h"

namespace zul::platform {
namespace {

// nullptr: the system table, which needs no start-up order with this one.
std::atomic<const Io*> g_io{nullptr};

}  // namespace

const Io& io() {
  const Io* table = g_io.load(std::memory_order_acquire);
  return table ? *table : system_io();
}
void set_io(const Io* table) { g_io.store(table, std::memory_order_release); }

}  // namespace zul::platform
