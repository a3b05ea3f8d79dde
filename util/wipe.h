// Wiping memory that held a password or a key, in a way the compiler may
// not leave out as a dead store.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>

namespace zul::util {

inline void wipe(void* bytes, size_t size) {
  if (bytes != nullptr && size != 0) OPENSSL_cleanse(bytes, size);
}

// Wipes OBJECT when the scope ends, however it ends: the elements of a
// contiguous container (a string, a vector), or the bytes of a plain record.
template <class T>
class WipeOnExit {
 public:
  explicit WipeOnExit(T& object) : object_(object) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() {
    if constexpr (requires { object_.data(); object_.size(); })
      wipe(object_.data(), object_.size() * sizeof *object_.data());
    else
      wipe(&object_, sizeof object_);
  }

 private:
  T& object_;
};

}  // namespace zul::util
