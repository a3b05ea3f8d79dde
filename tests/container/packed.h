// The result of ZUL_pack_obj held for a test, released with it.
#pragma once

#include <zul.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace zul::test {

// Packed owns the block that ZUL_pack_obj allocates and frees it on destruction; pack fills it
// through a reference, so the block keeps a single owner.
struct Packed {
  unsigned char* object = nullptr;
  uint32_t length = 0;
  int result = -1;
  ~Packed() { std::free(object); }
  std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(object, object + length); }
};

// Give it a fresh Packed, since an earlier block is not freed first.
inline void pack(Packed& out, const std::vector<uint8_t>& data, const char* type = "DFSA",
                 const char* description = "Pattern Pack A", const char* version = "00000000002401011200") {
  out.result = ZUL_pack_obj(data.empty() ? nullptr : data.data(), int32_t(data.size()), type, description, version,
                            &out.object, &out.length);
}

}  // namespace zul::test
