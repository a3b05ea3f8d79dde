// Small helpers for tests that fill and inspect the library's records.
// Header-only: they call the library, which each test links itself.
#pragma once

#include <zul.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace zul::test {

using Entries = std::vector<std::pair<std::string, std::string>>;

// The keys and values of a parameter list, in order.
inline Entries entries_of(const ZUL_params& list) {
  Entries out;
  for (int32_t i = 0; i < list.count; ++i) out.emplace_back(list.keys[i], list.values[i]);
  return out;
}

// A heap array of N initialised slots, as callers attach them.
inline ZUL_object_storage* new_slots(size_t n) {
  auto* slots = static_cast<ZUL_object_storage*>(std::calloc(n, sizeof(ZUL_object_storage)));
  for (size_t i = 0; i < n; ++i) ZUL_init_object_storage(&slots[i]);
  return slots;
}

// A malloc() copy of BYTES, for a slot's data.
inline unsigned char* heap_copy(const std::vector<uint8_t>& bytes) {
  auto* p = static_cast<unsigned char*>(std::malloc(bytes.size()));
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  return p;
}

}  // namespace zul::test
