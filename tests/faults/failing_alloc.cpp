/*
 * The allocation wrappers ask should_fail() first, return null or throw when it says so, and
 * otherwise call the real allocator and count the block they made; the freeing ones uncount the
 * block before releasing it. All state is thread-local, so arm(), the work under test and disarm()
 * belong on one thread. The counters stay readable after disarm() until the next arm() clears
 * them.
 */
#include "failing_alloc.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {
// With --wrap, the linker sends calls to malloc to __wrap_malloc and resolves __real_malloc to the
// original, so the wrappers must use these names or they would call themselves.
void* __real_malloc(size_t);
void* __real_calloc(size_t, size_t);
void* __real_realloc(void*, size_t);
char* __real_strdup(const char*);
void __real_free(void*);
}

namespace zul::test::alloc {
namespace {

thread_local bool t_armed = false;
thread_local uint64_t t_calls = 0;
thread_local uint64_t t_fail_at = 0;
thread_local bool t_persistent = false;
thread_local int64_t t_live = 0;
thread_local uint64_t t_failures = 0;

// Counts one allocation call; true when it must fail.
bool should_fail() {
  if (!t_armed) return false;
  ++t_calls;
  // With t_fail_at 3, call 3 fails; calls 4, 5 and so on fail too only when t_persistent is set.
  bool fail = t_fail_at != 0 && (t_calls == t_fail_at || (t_persistent && t_calls > t_fail_at));
  if (fail) ++t_failures;
  return fail;
}

}  // namespace

void arm(uint64_t fail_at, bool persistent) {
  t_calls = 0;
  t_fail_at = fail_at;
  t_persistent = persistent;
  t_live = 0;
  t_failures = 0;
  t_armed = true;
}

uint64_t disarm() {
  t_armed = false;
  return t_calls;
}

int64_t live_blocks() { return t_live; }
uint64_t failures() { return t_failures; }

// Bookkeeping helpers used by the wrappers below.
void note_alloc(void* p) {
  if (t_armed && p != nullptr) ++t_live;
}
void note_free(void* p) {
  // The count is signed because freeing a block made before arm() takes it below zero.
  if (t_armed && p != nullptr) --t_live;
}
bool fail_now() { return should_fail(); }

}  // namespace zul::test::alloc

using zul::test::alloc::fail_now;
using zul::test::alloc::note_alloc;
using zul::test::alloc::note_free;

extern "C" {

void* __wrap_malloc(size_t n) {
  if (fail_now()) return nullptr;
  void* p = __real_malloc(n);
  note_alloc(p);
  return p;
}

void* __wrap_calloc(size_t n, size_t size) {
  if (fail_now()) return nullptr;
  void* p = __real_calloc(n, size);
  note_alloc(p);
  return p;
}

void* __wrap_realloc(void* old, size_t n) {
  if (fail_now()) return nullptr;
  void* p = __real_realloc(old, n);
  // Resizing an existing block leaves the number of live blocks as it was; only a null old pointer
  // makes a new one.
  if (old == nullptr) note_alloc(p);
  return p;
}

char* __wrap_strdup(const char* s) {
  if (fail_now()) return nullptr;
  char* p = __real_strdup(s);
  note_alloc(p);
  return p;
}

void __wrap_free(void* p) {
  note_free(p);
  __real_free(p);
}

}  // extern "C"

// operator new: counted like malloc, failing with std::bad_alloc.
void* operator new(size_t n) {
  if (fail_now()) throw std::bad_alloc();
  // malloc(0) may return null, which would look like exhaustion here, so a zero size asks for one
  // byte.
  void* p = __real_malloc(n ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  if (fail_now()) return nullptr;
  void* p = __real_malloc(n ? n : 1);
  note_alloc(p);
  return p;
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept {
  note_free(p);
  __real_free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }
