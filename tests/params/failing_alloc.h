// A test-only allocation hook.  Executables that link failing_alloc.cpp
// with -Wl,--wrap=malloc,--wrap=realloc route the malloc and realloc calls
// of the statically linked code through it.
#pragma once

namespace zul::test {

// Lets the next OK_CALLS calls of malloc and realloc (together) succeed and
// makes every call after them fail, until allow_all_allocations().
void fail_allocations_after(int ok_calls);
// Makes only the call after the next OK_CALLS fail; later calls succeed.
void fail_one_allocation_after(int ok_calls);
void allow_all_allocations();
// Calls that were refused since the last change of mode.
int refused_allocations();

// Restores normal allocation when it goes out of scope.
struct AllocationGuard {
  AllocationGuard() = default;
  AllocationGuard(const AllocationGuard&) = delete;
  AllocationGuard& operator=(const AllocationGuard&) = delete;
  ~AllocationGuard() { allow_all_allocations(); }
};

}  // namespace zul::test
