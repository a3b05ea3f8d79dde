/*
 * Makes malloc and realloc return null once a countdown of permitted calls runs out. Both wrappers
 * ask refuse() first and reach the real allocator only when it returns false. They share one
 * countdown: set to 2, it permits two calls of either kind and refuses the third.
 */
#include "failing_alloc.h"

#include <atomic>
#include <cstddef>

extern "C" void* __real_malloc(size_t size);
extern "C" void* __real_realloc(void* block, size_t size);

namespace zul::test {

namespace {

// -1: every call succeeds.
std::atomic<int> ok_left{-1};
std::atomic<bool> fail_once{false};
std::atomic<int> refused{0};

bool refuse() {
  int left = ok_left.load();
  if (left < 0) return false;
  if (left > 0) {
    ok_left.store(left - 1);
    return false;
  }
  refused.fetch_add(1);
  // A negative count lifts the limit, so only this call fails.
  if (fail_once.load()) ok_left.store(-1);
  return true;
}

}  // namespace

void fail_allocations_after(int ok_calls) {
  refused.store(0);
  fail_once.store(false);
  ok_left.store(ok_calls);
}

void fail_one_allocation_after(int ok_calls) {
  refused.store(0);
  fail_once.store(true);
  ok_left.store(ok_calls);
}

void allow_all_allocations() { ok_left.store(-1); }

int refused_allocations() { return refused.load(); }

}  // namespace zul::test

extern "C" void* __wrap_malloc(size_t size) {
  return zul::test::refuse() ? nullptr : __real_malloc(size);
}

extern "C" void* __wrap_realloc(void* block, size_t size) {
  return zul::test::refuse() ? nullptr : __real_realloc(block, size);
}
