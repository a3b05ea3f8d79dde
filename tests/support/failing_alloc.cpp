/*
 * Counts heap allocations made by a test and refuses chosen ones, and remembers which blocks are
 * still live. Each allocating entry point asks begin_call first: a refused call gives null without
 * reaching the real allocator, and a granted, counted one is entered in a table that the releasing
 * functions take it out of again. A test calls arm, runs its code, calls disarm, then reads
 * counters, live blocks and call sites. Counting is per thread, so only the arming thread is
 * affected, while the table is shared because another thread may free the block.
 */
#include "failing_alloc.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "failing_alloc_system.h"

namespace zul::test::alloc {
namespace {

// ---- the armed window (per thread) -----------------------------------------

thread_local bool t_armed = false;
thread_local bool t_recording = false;
// Calls since arm, numbered from 1, which is why 0 can mean "refuse none" in t_fail_at.
thread_local uint64_t t_calls = 0;
thread_local uint64_t t_fail_at = 0;
thread_local bool t_persistent = false;
thread_local uint64_t t_failures = 0;
thread_local uint64_t t_failures_ours = 0;  // refused calls made by our own code
thread_local int t_depth = 0;               // > 0 while the allocator itself runs
thread_local uint64_t t_openssl_calls = 0;
thread_local bool t_in_openssl = false;  // the call being counted comes from OpenSSL

// ---- live blocks (shared: a block may be freed on another thread) -----------

struct Entry {
  uintptr_t key;  // 0: empty
  size_t size;
  // Number of the counted call that made the block, so that a leak can be matched with its call
  // site.
  uint64_t call;
  bool openssl;  // allocated by OpenSSL for itself
};
constexpr size_t kSlots = size_t(1) << 16;
constexpr size_t kMask = kSlots - 1;
// A fixed array, because the table is changed from inside the allocator and so cannot allocate
// room for itself.
Entry g_table[kSlots];
// Atomic so that erase and live_blocks can see an empty table without taking the lock.
std::atomic<size_t> g_live{0};
std::atomic_flag g_lock = ATOMIC_FLAG_INIT;

// Nothing may allocate or free while this is held: the wrapped functions take the same lock, and
// the thread would spin on itself forever.
struct Lock {
  Lock() {
    while (g_lock.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~Lock() { g_lock.clear(std::memory_order_release); }
};

size_t home(uintptr_t key) {
  // Drops the low four bits, which alignment usually leaves at zero, then keeps the top 16 bits of
  // the 64-bit product. That gives 0 to 65535, matching kSlots, so the shift and the table size
  // have to change together.
  return size_t((uint64_t(key) >> 4) * 0x9E3779B97F4A7C15ull >> 48) & kMask;
}

void insert(uintptr_t key, size_t size, uint64_t call, bool openssl) {
  Lock lock;
  // Keep one slot free at least, so that probes always end.
  if (g_live.load(std::memory_order_relaxed) + 1 >= kSlots) return;
  // Probing ends at an empty slot or at the same key; an address already present is overwritten
  // and not counted again.
  size_t i = home(key);
  while (g_table[i].key != 0 && g_table[i].key != key) i = (i + 1) & kMask;
  if (g_table[i].key == 0) g_live.fetch_add(1, std::memory_order_relaxed);
  g_table[i] = Entry{key, size, call, openssl};
}

// Linear probing with backward-shift deletion: no tombstones pile up.
void erase_slot(size_t i) {
  size_t j = i;
  for (;;) {
    g_table[i].key = 0;
    for (;;) {
      j = (j + 1) & kMask;
      // An empty slot ends the run: entries beyond it are found without passing the hole.
      if (g_table[j].key == 0) return;
      const size_t k = home(g_table[j].key);
      // An entry may stay if its home lies after the hole, up to its own slot. With the hole at 5
      // and an entry at 7, home 6 stays, but home 4 must move, or a search from 4 would stop at
      // the hole. The second form covers runs that wrap past the end of the table.
      const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
      if (!stays) break;
    }
    // The moved entry leaves a new hole at its old slot, which the next round empties and fills in
    // turn.
    g_table[i] = g_table[j];
    i = j;
  }
}

// Removes KEY when tracked; true when it was.
bool erase(uintptr_t key, Entry* removed = nullptr) {
  // Key 0 marks empty slots and cannot be looked up, which also covers freeing null. An empty
  // table is left without locking, so frees stay cheap when nothing is tracked.
  if (key == 0 || g_live.load(std::memory_order_acquire) == 0) return false;
  Lock lock;
  size_t i = home(key);
  while (g_table[i].key != 0) {
    if (g_table[i].key == key) {
      // Copied out before erase_slot, which may overwrite this slot with a later entry.
      if (removed != nullptr) *removed = g_table[i];
      erase_slot(i);
      g_live.fetch_sub(1, std::memory_order_relaxed);
      return true;
    }
    i = (i + 1) & kMask;
  }
  return false;
}

// ---- sites --------------------------------------------------------------------

constexpr size_t kMaxRecorded = 65536;
// The innermost frames in the program's own code of each recorded call;
// which of them is "ours" (not a template instance from a system header)
// is decided when they are described.
system::Frames g_frames[kMaxRecorded];
bool g_from_openssl[kMaxRecorded];
// How many entries of the two arrays above are filled; call number n is at index n - 1.
uint64_t g_recorded = 0;

// ---- one allocation call ------------------------------------------------------

struct Call {
  bool counted = false;
  bool fail = false;
  uint64_t index = 0;
};

// Counts one call on an armed thread; says whether it must fail.
ZUL_ALLOC_TEXT Call begin_call() {
  Call c;
  // Allocations made while a call is being counted, such as by the search for frames, pass through
  // uncounted and are not refused.
  if (!t_armed || t_depth > 0) return c;
  ++t_depth;
  c.counted = true;
  c.index = ++t_calls;
  // With t_fail_at 3 only call 3 is refused; if persistent, calls 4, 5 and so on are refused too.
  c.fail = t_fail_at != 0 && (c.index == t_fail_at || (t_persistent && c.index > t_fail_at));
  if (c.fail) ++t_failures;
  if (c.fail && !t_in_openssl) ++t_failures_ours;
  if (t_in_openssl) ++t_openssl_calls;
  // Calls beyond kMaxRecorded are still counted and can still be refused; only their sites are not
  // kept.
  if (t_recording && c.index <= kMaxRecorded) {
    // OpenSSL's own calls are many; where inside it they come from is not
    // our concern.
    g_from_openssl[c.index - 1] = t_in_openssl;
    if (t_in_openssl)
      for (uintptr_t& f : g_frames[c.index - 1]) f = 0;
    else
      system::find_frames(g_frames[c.index - 1]);
    g_recorded = c.index;
  }
  --t_depth;
  return c;
}

// Blocks from calls that were not counted stay out of the table. The OpenSSL mark is read here
// again, so it has to last until after this call.
void track(const Call& c, void* p, size_t size) {
  if (c.counted && p != nullptr)
    insert(reinterpret_cast<uintptr_t>(p), size, c.index, t_in_openssl);
}

}  // namespace

void arm(uint64_t fail_at, bool persistent, bool record_sites) {
  // Blocks left from an earlier window must not show up as leaks of this one.
  forget_live_blocks();
  t_calls = 0;
  t_fail_at = fail_at;
  t_persistent = persistent;
  t_failures = 0;
  t_failures_ours = 0;
  t_openssl_calls = 0;
  t_recording = record_sites;
  // A window without recording leaves the sites of the last recorded one readable.
  if (record_sites) g_recorded = 0;
  // Set last, so that nothing done while preparing the window is counted.
  t_armed = true;
}

// Counters and table stay as they are for reading, and blocks freed after this are still taken out
// of the table.
uint64_t disarm() {
  t_armed = false;
  t_recording = false;
  return t_calls;
}

uint64_t failures() { return t_failures; }
uint64_t failures_outside_openssl() { return t_failures_ours; }
uint64_t openssl_calls() { return t_openssl_calls; }

size_t live_blocks() {
  if (g_live.load(std::memory_order_acquire) == 0) return 0;
  Lock lock;
  size_t n = 0;
  // Blocks OpenSSL allocated for itself are left out, so the number speaks only for the other
  // code.
  for (size_t i = 0; i < kSlots; ++i) n += g_table[i].key != 0 && !g_table[i].openssl;
  return n;
}

// The caller supplies the array, so nothing is allocated under the lock. Blocks come in table
// order, not in order of allocation, and at most max are written.
size_t live_block_list(Block* out, size_t max) {
  Lock lock;
  size_t n = 0;
  for (size_t i = 0; i < kSlots && n < max; ++i)
    if (g_table[i].key != 0 && !g_table[i].openssl)
      out[n++] = Block{g_table[i].size, g_table[i].call};
  return n;
}

void forget_live_blocks() {
  Lock lock;
  // Only the tracking ends; the blocks themselves are not released, and freeing one later simply
  // finds no entry.
  for (size_t i = 0; i < kSlots; ++i) g_table[i].key = 0;
  g_live.store(0, std::memory_order_release);
}

namespace {

bool in_system_header(const std::string& line) {
  for (const char* place : {"/usr/include/", "/usr/lib/gcc/", "/usr/share/mingw-w64/"})
    if (line.find(place) != std::string::npos) return true;
  return false;
}

// "function at file:line" of each recorded call: the innermost of its
// frames whose line is not in a system header (addr2line -i lists inlined
// frames innermost first), all resolved by one addr2line run.
std::vector<std::string> describe_recorded() {
  // These containers use the counted operator new, so on a thread still armed and recording they
  // would add to the very list being read: disarm first.
  std::vector<std::string> out(g_recorded);
  if (g_recorded == 0) return out;
  // Every call adds all its frames, zeros included, so frame f of call c is at c * kFrames + f.
  std::vector<uintptr_t> addresses;
  for (uint64_t c = 0; c < g_recorded; ++c)
    for (uintptr_t f : g_frames[c]) addresses.push_back(f);
  const std::string text = system::site_lines(addresses);
  std::vector<std::vector<std::string>> frames;  // per address: its inline chain
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(from, end - from);
    from = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The prefix is 14 characters long. Such a line belongs to the same address as the line before
    // it, so it extends that chain and does not start a new one.
    if (line.rfind(" (inlined by) ", 0) == 0) {
      if (!frames.empty()) frames.back().push_back(line.substr(14));
    } else {
      frames.push_back({line});
    }
  }
  for (uint64_t c = 0; c < g_recorded; ++c) {
    if (g_from_openssl[c]) {
      out[c] = "inside OpenSSL";
      continue;
    }
    std::string first;
    // If the output does not hold one chain per address, the positions cannot be trusted to match,
    // so no line is used and the site stays unknown.
    for (int f = 0; f < system::kFrames && out[c].empty() && frames.size() == addresses.size();
         ++f) {
      if (g_frames[c][f] == 0) break;
      for (const std::string& line : frames[c * system::kFrames + f]) {
        // The innermost line of all is kept as a fallback for when each one is in a system header
        // or unresolved.
        if (first.empty()) first = line;
        if (!in_system_header(line) && line.find("??") == std::string::npos) {
          out[c] = line;
          break;
        }
      }
    }
    if (out[c].empty()) out[c] = first.empty() ? "(unknown site)" : first;
  }
  return out;
}

}  // namespace

size_t distinct_sites() {
  const std::vector<std::string> sites = describe_recorded();
  // All calls from OpenSSL carry the same text and so count as one site together.
  return std::set<std::string>(sites.begin(), sites.end()).size();
}

std::vector<std::string> call_sites() { return describe_recorded(); }

bool from_openssl(uint64_t call) {
  // Calls are numbered from 1; 0 and calls that were not recorded give false.
  return call >= 1 && call <= g_recorded && g_from_openssl[call - 1];
}

}  // namespace zul::test::alloc

using namespace zul::test::alloc;

extern "C" {

// With the linker's --wrap option, calls to malloc arrive here and __real_malloc reaches the C
// library's own. The functions below work the same way.
ZUL_ALLOC_TEXT void* __wrap_malloc(size_t n) {
  const auto c = begin_call();
  if (c.fail) return nullptr;
  void* p = __real_malloc(n);
  track(c, p, n);
  return p;
}

ZUL_ALLOC_TEXT void* __wrap_calloc(size_t n, size_t size) {
  const auto c = begin_call();
  if (c.fail) return nullptr;
  void* p = __real_calloc(n, size);
  // If the product overflows, the real calloc gives null and track ignores the size.
  track(c, p, n * size);
  return p;
}

ZUL_ALLOC_TEXT void* __wrap_realloc(void* old, size_t n) {
  const auto c = begin_call();
  // As with any failed realloc, the old block stays valid and keeps its entry.
  if (c.fail) return nullptr;
  void* p = __real_realloc(old, n);
  if (p == nullptr) return nullptr;
  // A tracked block stays tracked under its new address; a block from
  // before the window is the caller's and stays untracked.
  Entry was{};
  const bool tracked = old != nullptr && erase(reinterpret_cast<uintptr_t>(old), &was);
  // With no old block this is a plain malloc. Otherwise the entry takes the number of this call,
  // or keeps its former one when the call was not counted.
  if (old == nullptr)
    track(c, p, n);
  else if (tracked)
    insert(reinterpret_cast<uintptr_t>(p), n, c.counted ? c.index : was.call, was.openssl);
  return p;
}

ZUL_ALLOC_TEXT char* __wrap_strdup(const char* s) {
  const auto c = begin_call();
  if (c.fail) return nullptr;
  char* p = __real_strdup(s);
  track(c, p, p != nullptr ? std::strlen(p) + 1 : 0);
  return p;
}

ZUL_ALLOC_TEXT void __wrap_free(void* p) {
  // The entry goes before the block does: once freed, the address may be given to another thread
  // at once, and erasing later would remove that thread's new entry.
  erase(reinterpret_cast<uintptr_t>(p));
  __real_free(p);
}

}  // extern "C"

namespace {

ZUL_ALLOC_TEXT void* counted_new(size_t n) {
  const auto c = begin_call();
  if (c.fail) return nullptr;
  // malloc(0) may give null, which the operators would take for a failure, so at least one byte is
  // requested.
  void* p = __real_malloc(n != 0 ? n : 1);
  track(c, p, n);
  return p;
}

ZUL_ALLOC_TEXT void* counted_aligned_new(size_t n, std::align_val_t alignment) {
  const auto c = begin_call();
  if (c.fail) return nullptr;
  // Such a block must be released with free_aligned_block, which is why the aligned delete forms
  // have their own path.
  void* p = system::aligned_block(n, size_t(alignment));
  track(c, p, n);
  return p;
}

ZUL_ALLOC_TEXT void counted_delete(void* p) {
  erase(reinterpret_cast<uintptr_t>(p));
  __real_free(p);
}

ZUL_ALLOC_TEXT void counted_aligned_delete(void* p) {
  erase(reinterpret_cast<uintptr_t>(p));
  system::free_aligned_block(p);
}

}  // namespace

namespace {

// Marks the calls made meanwhile as OpenSSL's.
struct InOpenssl {
  // Read before the constructor body sets the mark, so a nested use restores the outer value and
  // does not clear it.
  bool was = t_in_openssl;
  InOpenssl() { t_in_openssl = true; }
  ~InOpenssl() { t_in_openssl = was; }
};

ZUL_ALLOC_TEXT void* crypto_malloc(size_t n, const char*, int) {
  // Has to come before begin_call and live past track, as both read the mark.
  InOpenssl mark;
  const auto c = begin_call();
  if (c.fail) return nullptr;
  void* p = __real_malloc(n);
  track(c, p, n);
  return p;
}

ZUL_ALLOC_TEXT void* crypto_realloc(void* old, size_t n, const char*, int) {
  // Handed on before marking or counting, so that the call is counted once.
  if (old == nullptr) return crypto_malloc(n, nullptr, 0);
  InOpenssl mark;
  const auto c = begin_call();
  if (c.fail) return nullptr;
  void* p = __real_realloc(old, n);
  if (p == nullptr) return nullptr;
  Entry was{};
  if (erase(reinterpret_cast<uintptr_t>(old), &was))
    insert(reinterpret_cast<uintptr_t>(p), n, c.counted ? c.index : was.call, true);
  return p;
}

ZUL_ALLOC_TEXT void crypto_free(void* p, const char*, int) {
  erase(reinterpret_cast<uintptr_t>(p));
  __real_free(p);
}

}  // namespace

bool zul::test::alloc::include_openssl() {
  // OpenSSL accepts new memory functions only before its first allocation, so this has to run
  // before any other use of it; false means it came too late.
  return CRYPTO_set_mem_functions(crypto_malloc, crypto_realloc, crypto_free) == 1;
}

// operator new: counted like malloc; a refused call throws std::bad_alloc
// (or gives nullptr in the nothrow forms), as the real one would.
ZUL_ALLOC_TEXT void* operator new(size_t n) {
  // Null stands both for a refused call and for a real shortage; the throwing forms turn either
  // into std::bad_alloc.
  void* p = counted_new(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
ZUL_ALLOC_TEXT void* operator new[](size_t n) {
  void* p = counted_new(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
ZUL_ALLOC_TEXT void* operator new(size_t n, const std::nothrow_t&) noexcept {
  return counted_new(n);
}
ZUL_ALLOC_TEXT void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  return counted_new(n);
}
ZUL_ALLOC_TEXT void* operator new(size_t n, std::align_val_t a) {
  void* p = counted_aligned_new(n, a);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
ZUL_ALLOC_TEXT void* operator new[](size_t n, std::align_val_t a) {
  void* p = counted_aligned_new(n, a);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
ZUL_ALLOC_TEXT void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted_aligned_new(n, a);
}
ZUL_ALLOC_TEXT void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted_aligned_new(n, a);
}
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
// The size is not needed: the table finds the block by its address alone.
void operator delete(void* p, size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, size_t) noexcept { counted_delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_delete(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_aligned_delete(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_aligned_delete(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { counted_aligned_delete(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { counted_aligned_delete(p); }
