// The one guard between the C interface and the C++ inside: no exception
// may leave an extern "C" function, so each shim runs its body through one
// of these and turns whatever escapes into the function's failure result.
#ifndef ZUL_BOUNDARY_C_BOUNDARY_H
#define ZUL_BOUNDARY_C_BOUNDARY_H

#include <new>
#include <type_traits>
#include <utility>

namespace zul::boundary {

// What stopped a guarded body.
enum class Thrown { out_of_memory, other };

// BODY's result, or FAILURE when it throws anything at all.
template <class Result, class Body>
Result guarded(Result failure, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    return failure;
  }
}

// BODY's result, or ON_THROW(why) when it throws: for shims that must also
// tidy their outputs, or that answer running out of memory differently.
// ON_THROW must not throw.
template <class Body, class OnThrow>
std::invoke_result_t<Body> guarded_with(Body&& body, OnThrow&& on_throw) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (const std::bad_alloc&) {
    return std::forward<OnThrow>(on_throw)(Thrown::out_of_memory);
  } catch (...) {
    return std::forward<OnThrow>(on_throw)(Thrown::other);
  }
}

}  // namespace zul::boundary

#endif
