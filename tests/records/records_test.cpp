// Requests, responses, packages and object slots: defaults and clean-up.
#include <gtest/gtest.h>
#include <zul.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/failing_alloc.h"
#include "support/records.h"
#include "support/test_support.h"

using zul::test::Entries;
using zul::test::entries_of;

namespace {

// Blocks come from malloc because a slot that owns one has it released by the clear call, and the
// tests that keep a block hand it to std::free.
unsigned char* heap_bytes(size_t n, unsigned char fill) {
  auto p = static_cast<unsigned char*>(std::malloc(n));
  std::memset(p, fill, n);
  return p;
}

// malloc leaves raw bytes, so each slot is initialised before use; otherwise the clear would meet
// a random on_clear pointer. The array belongs to the record it is attached to.
ZUL_object_storage* heap_slots(int n) {
  auto slots = static_cast<ZUL_object_storage*>(std::malloc(sizeof(ZUL_object_storage) * n));
  for (int i = 0; i < n; ++i) ZUL_init_object_storage(&slots[i]);
  return slots;
}

// What on_clear saw, slot by slot.
struct ClearLog {
  // Addresses only: once the record is cleared the array is gone, so these may be compared but not
  // followed.
  std::vector<ZUL_object_storage*> slots;
  // True when the slot still held its data, starting with the 0x5A filling, at the moment on_clear
  // ran.
  std::vector<bool> data_present;
};
// on_clear receives nothing but the slot, so the log has to be a global. Tests empty it just
// before the clear they watch.
ClearLog g_log;

void ZUL_CALL log_clear(ZUL_object_storage* slot) {
  g_log.slots.push_back(slot);
  g_log.data_present.push_back(slot->data != nullptr && slot->data[0] == 0x5A);
}

// Carries the block out of the callback; from then on the test owns it and must free it.
unsigned char* g_taken = nullptr;
void ZUL_CALL take_data(ZUL_object_storage* slot) {
  g_taken = slot->data;
  // With the pointer nulled the clear has nothing to release. data_len is left as it was, so the
  // clear meets a null block with a positive length.
  slot->data = nullptr;
}

TEST(RequestDefaults, SevenEntriesWithTheCallersTexts) {
  const char* command = "A";
  const char* protocol = "2.0";
  ZUL_request r;
  // Filled with garbage first, so that a field the init forgets shows up in the checks below.
  std::memset(&r, 0xEE, sizeof r);
  ZUL_init_request_for_sending(&r, command, protocol);
  EXPECT_EQ(entries_of(r.params), (Entries{{"Protocol", "2.0"},
                                           {"Command", "A"},
                                           {"Firmware", "WRB100-WR-1.00-034"},
                                           {"SerialNumber", "WRB1001234567890"},
                                           {"Persistent", "false"},
                                           {"AcceptDelta", "1"},
                                           {"Uid", "857285996F"}}));
  // These compare addresses, not characters: the list holds the caller's own pointers, so the
  // texts must outlive the request. Protocol comes first although the command is the earlier
  // argument.
  EXPECT_EQ(r.params.values[0], protocol);
  EXPECT_EQ(r.params.values[1], command);
  // Seven entries in eight places: one more parameter fits before the arrays have to grow.
  EXPECT_EQ(r.params.capacity, 8);
  EXPECT_EQ(r.params.protocol, nullptr);
  EXPECT_EQ(r.params.command, nullptr);
  EXPECT_EQ(r.objects, nullptr);
  EXPECT_EQ(r.object_count, 0);

  // A default changed afterwards keeps its place.
  ASSERT_EQ(ZUL_set_param(&r.params, "Persistent", "true"), 0);
  // Index 4 is where Persistent stood among the defaults, so the value was replaced in place and
  // not appended at index 7.
  EXPECT_STREQ(r.params.keys[4], "Persistent");
  EXPECT_STREQ(r.params.values[4], "true");
  ZUL_clear_request(&r);
  EXPECT_EQ(r.params.count, 0);
  EXPECT_EQ(r.params.keys, nullptr);
}

TEST(ResponseDefaults, SevenEntriesWithTheCallersText) {
  const char* answer = "OK";
  ZUL_response r;
  std::memset(&r, 0xEE, sizeof r);
  ZUL_init_response_for_sending(&r, answer);
  EXPECT_EQ(entries_of(r.params), (Entries{{"Protocol", "2.0"},
                                           {"Response", "OK"},
                                           {"Firmware", "02050000"},
                                           {"SerialNumber", "HTQ0011234567890"},
                                           {"Persistent", "false"},
                                           {"AcceptDelta", "1"},
                                           {"Uid", "857285996F"}}));
  // Again an address comparison; the answer sits at index 1, right after Protocol.
  EXPECT_EQ(r.params.values[1], answer);
  EXPECT_EQ(r.objects, nullptr);
  EXPECT_EQ(r.object_count, 0);
  // Left at the 0xEE filling this would be a wild pointer by the time the response is cleared.
  EXPECT_EQ(r.owned_buffer, nullptr);
  ZUL_clear_response(&r);
}

// A NULL text leaves its default out; the others keep their order.
TEST(Defaults, ANullTextLeavesItsEntryOut) {
  // The five entries that do not depend on the caller's texts, in the order the init adds them.
  const Entries rest = {{"Firmware", "WRB100-WR-1.00-034"}, {"SerialNumber", "WRB1001234567890"},
                        {"Persistent", "false"},
                        {"AcceptDelta", "1"},
                        {"Uid", "857285996F"}};
  // Takes its argument by value, so each case gets its own list and rest stays unchanged for the
  // next one.
  auto with = [&](Entries head) {
    head.insert(head.end(), rest.begin(), rest.end());
    return head;
  };
  const struct {
    const char* command;
    const char* protocol;
    Entries entries;
  } cases[] = {
      {nullptr, "2.0", with({{"Protocol", "2.0"}})},
      {"get", nullptr, with({{"Command", "get"}})},
      {nullptr, nullptr, rest},
  };
  for (const auto& c : cases) {
    ZUL_request r;
    ZUL_init_request_for_sending(&r, c.command, c.protocol);
    EXPECT_EQ(entries_of(r.params), c.entries);
    ZUL_clear_request(&r);
  }
  ZUL_response s;
  ZUL_init_response_for_sending(&s, nullptr);
  const Entries response = entries_of(s.params);
  // Seven defaults less Response. An assertion, because the next lines index into the list;
  // Firmware moves up from index 2 to 1.
  ASSERT_EQ(response.size(), 6u);
  EXPECT_EQ(response[0], (std::pair<std::string, std::string>{"Protocol", "2.0"}));
  EXPECT_EQ(response[1].first, "Firmware");
  ZUL_clear_response(&s);
}

TEST(Defaults, AnEntryThatDoesNotFitIsLeftOut) {
  // The first growth (keys array) is refused: Protocol is skipped, the six
  // others still go in.
  ZUL_request r;
  {
    // Only one allocation is refused here, as the six later entries show. The inner block ends the
    // refusal before the checks run, since those may allocate too.
    zul::test::alloc::Refusing refusing(1, true);
    ZUL_init_request_for_sending(&r, "A", "2.0");
  }
  ASSERT_EQ(r.params.count, 6);
  EXPECT_STREQ(r.params.keys[0], "Command");
  EXPECT_STREQ(r.params.keys[5], "Uid");
  ZUL_clear_request(&r);

  ZUL_response s;
  {
    // Without the second argument the refusal goes on after the first call, so no entry gets in
    // and the list stays empty. Clearing such a list must work as well.
    zul::test::alloc::Refusing refusing(1);
    ZUL_init_response_for_sending(&s, "OK");
  }
  EXPECT_EQ(s.params.count, 0);
  ZUL_clear_response(&s);
}

// The functions with a result answer -1 for a null record; the void ones pass by returning at all.
TEST(Records, MissingRecords) {
  EXPECT_EQ(ZUL_init_object_storage(nullptr), -1);
  EXPECT_EQ(ZUL_clear_object_storage(nullptr), -1);
  EXPECT_EQ(ZUL_init_package(nullptr), -1);
  EXPECT_EQ(ZUL_clear_package(nullptr, 1), -1);
  ZUL_init_request(nullptr);
  ZUL_init_request_for_sending(nullptr, "A", "2.0");
  ZUL_clear_request(nullptr);
  ZUL_init_response(nullptr);
  ZUL_init_response_for_sending(nullptr, "OK");
  ZUL_clear_response(nullptr);
}

TEST(ObjectStorage, InitZeroesEverything) {
  ZUL_object_storage slot;
  std::memset(&slot, 0xEE, sizeof slot);
  ASSERT_EQ(ZUL_init_object_storage(&slot), 0);
  // Read as raw bytes so that fields not named here are covered too.
  const auto* b = reinterpret_cast<const unsigned char*>(&slot);
  for (size_t i = 0; i < sizeof slot; ++i) ASSERT_EQ(b[i], 0) << i;
}

TEST(ObjectStorage, ClearReleasesOwnedBuffersOnly) {
  ZUL_object_storage slot;
  ZUL_init_object_storage(&slot);
  // Pointer and length are set together: a positive length is what makes the slot the owner of the
  // block.
  slot.data = heap_bytes(16, 1);
  slot.data_len = 16;
  slot.packed = heap_bytes(144, 2);
  slot.packed_len = 144;
  std::memcpy(slot.header.type, "DFSC", 4);
  ASSERT_EQ(ZUL_clear_object_storage(&slot), 0);
  EXPECT_EQ(slot.data, nullptr);
  EXPECT_EQ(slot.data_len, 0u);
  EXPECT_EQ(slot.packed, nullptr);
  EXPECT_EQ(slot.packed_len, 0u);
  EXPECT_EQ(std::memcmp(slot.header.type, "DFSC", 4), 0);  // the header stays

  // A block whose length is 0 is not owned by the slot.
  unsigned char data_block[4] = {9, 9, 9, 9};
  unsigned char packed_block[4] = {8, 8, 8, 8};
  // Both lengths are still 0 from the clear above. The blocks are arrays on the stack, so an
  // attempt to free either would be an invalid release.
  slot.data = data_block;
  slot.packed = packed_block;
  ASSERT_EQ(ZUL_clear_object_storage(&slot), 0);
  EXPECT_EQ(slot.data, data_block);
  EXPECT_EQ(slot.packed, packed_block);
  EXPECT_EQ(data_block[0], 9);
}

TEST(ObjectStorage, ClearEmptiesTheNameButKeepsTheFile) {
  zul::test::TempDir dir;
  zul::test::write_file("obj_0_abcdef", {1, 2, 3});
  ZUL_object_storage slot;
  ZUL_init_object_storage(&slot);
  std::u16string name = zul::test::u16("obj_0_abcdef");
  // The + 1 takes the terminating zero along: 12 characters and the zero are 13 units, or 26
  // bytes.
  std::memcpy(slot.file_name, name.c_str(), (name.size() + 1) * sizeof(char16_t));
  ASSERT_EQ(ZUL_clear_object_storage(&slot), 0);
  // A zero first unit is enough to make the name empty.
  EXPECT_EQ(slot.file_name[0], 0);
  EXPECT_TRUE(zul::test::file_exists("obj_0_abcdef"));
}

TEST(ObjectStorage, OnClearRunsFirstAndMayTakeTheData) {
  ZUL_object_storage slot;
  ZUL_init_object_storage(&slot);
  slot.data = heap_bytes(8, 0x5A);
  slot.data_len = 8;
  slot.on_clear = take_data;
  g_taken = nullptr;
  ASSERT_EQ(ZUL_clear_object_storage(&slot), 0);
  ASSERT_NE(g_taken, nullptr);
  // Reads the last of the 8 bytes; had the clear released the block, this would be a use after
  // free.
  EXPECT_EQ(g_taken[7], 0x5A);  // still ours: not released
  std::free(g_taken);
  EXPECT_EQ(slot.data, nullptr);
}

// A template because requests, responses and packages all name these fields objects and
// object_count. Each slot owns two blocks, as both lengths are positive, and reports to g_log when
// cleared.
template <typename Record>
void attach_logged_slots(Record& r, int n) {
  r.objects = heap_slots(n);
  r.object_count = n;
  for (int i = 0; i < n; ++i) {
    r.objects[i].data = heap_bytes(32, 0x5A);
    r.objects[i].data_len = 32;
    r.objects[i].packed = heap_bytes(160, 0x11);
    r.objects[i].packed_len = 160;
    r.objects[i].on_clear = log_clear;
  }
}

TEST(RequestClear, EverySlotClearedOnceBeforeRelease) {
  ZUL_request r;
  ZUL_init_request_for_sending(&r, "A", "2.0");
  attach_logged_slots(r, 3);
  // Taken before the clear, which releases the array and nulls r.objects; later they are only
  // compared.
  std::vector<ZUL_object_storage*> expected = {&r.objects[0], &r.objects[1], &r.objects[2]};
  g_log = {};
  ZUL_clear_request(&r);
  // Comparing whole lists checks number and order at once: a slot cleared twice or skipped would
  // make them differ.
  EXPECT_EQ(g_log.slots, expected);
  EXPECT_EQ(g_log.data_present, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(r.objects, nullptr);
  EXPECT_EQ(r.object_count, 0);
  EXPECT_EQ(r.params.count, 0);
  // Capacity has to fall to 0 with the count, or the next init would take the released arrays for
  // usable room.
  EXPECT_EQ(r.params.capacity, 0);

  // Cleared is as new: usable again.
  ZUL_init_request_for_sending(&r, "B", "2.0");
  EXPECT_EQ(r.params.count, 7);
  ZUL_clear_request(&r);
}

TEST(ResponseClear, SlotsOwnedBufferAndList) {
  ZUL_response r;
  ZUL_init_response_for_sending(&r, "OK");
  attach_logged_slots(r, 2);
  // Separate from the slots' blocks: the response holds this one itself.
  r.owned_buffer = heap_bytes(100, 3);
  g_log = {};
  ZUL_clear_response(&r);
  EXPECT_EQ(g_log.slots.size(), 2u);
  EXPECT_EQ(g_log.data_present, (std::vector<bool>{true, true}));
  EXPECT_EQ(r.objects, nullptr);
  EXPECT_EQ(r.object_count, 0);
  EXPECT_EQ(r.owned_buffer, nullptr);
  EXPECT_EQ(r.params.keys, nullptr);
  EXPECT_EQ(r.params.count, 0);
}

TEST(Package, InitLeavesTheSmallObjectBuffer) {
  auto p = std::make_unique<ZUL_package>();
  // make_unique has zeroed the package, so only a filling like this tells bytes set by the init
  // from bytes it left alone.
  std::memset(p.get(), 0xAB, sizeof *p);
  ASSERT_EQ(ZUL_init_package(p.get()), 0);
  const auto* h = reinterpret_cast<const unsigned char*>(&p->header);
  for (size_t i = 0; i < sizeof p->header; ++i) ASSERT_EQ(h[i], 0);
  EXPECT_EQ(p->object_count, 0);
  EXPECT_EQ(p->state, 0);
  EXPECT_EQ(p->remaining, 0);
  EXPECT_EQ(p->objects, nullptr);
  EXPECT_EQ(p->on_package_header, nullptr);
  EXPECT_EQ(p->on_object_header, nullptr);
  // The buffer keeps the filling, so its contents mean nothing until something is written there.
  for (unsigned char c : p->small_object) ASSERT_EQ(c, 0xAB);
}

TEST(Package, ClearWithoutSlotsReleasesOnlyTheArray) {
  auto p = std::make_unique<ZUL_package>();
  ZUL_init_package(p.get());
  attach_logged_slots(*p, 2);
  // Saved first, because the array holding these pointers is released by the clear.
  std::vector<unsigned char*> blocks = {p->objects[0].data, p->objects[0].packed,
                                        p->objects[1].data, p->objects[1].packed};
  g_log = {};
  // With 0 the slots are not visited: no on_clear runs, and their blocks stay with whoever else
  // holds them, here the test.
  ASSERT_EQ(ZUL_clear_package(p.get(), 0), 0);
  EXPECT_TRUE(g_log.slots.empty());
  EXPECT_EQ(p->objects, nullptr);
  EXPECT_EQ(p->object_count, 0);
  // The blocks are still live (a released one would trip the sanitizer).
  EXPECT_EQ(blocks[0][31], 0x5A);
  EXPECT_EQ(blocks[1][159], 0x11);
  for (auto* b : blocks) std::free(b);
}

TEST(Package, ClearWithSlots) {
  auto p = std::make_unique<ZUL_package>();
  ZUL_init_package(p.get());
  attach_logged_slots(*p, 3);
  g_log = {};
  // With 1 each of the three slots is cleared, on_clear included, before the array goes.
  ASSERT_EQ(ZUL_clear_package(p.get(), 1), 0);
  EXPECT_EQ(g_log.slots.size(), 3u);
  EXPECT_EQ(p->objects, nullptr);
  EXPECT_EQ(p->object_count, 0);
}

TEST(Package, NothingToClear) {
  auto p = std::make_unique<ZUL_package>();
  ZUL_init_package(p.get());
  EXPECT_EQ(ZUL_clear_package(p.get(), 1), 0);
  ZUL_object_storage slot;
  // This slot is on the stack and not initialised, so the clear may neither read nor release it;
  // an object_count of 0 has to be enough to stop it.
  p->objects = &slot;  // no positive count: left alone
  p->object_count = 0;
  EXPECT_EQ(ZUL_clear_package(p.get(), 1), 0);
  EXPECT_EQ(p->objects, &slot);
}

}  // namespace
