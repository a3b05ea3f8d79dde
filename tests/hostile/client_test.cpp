// The client side against a scripted hostile server on loopback: every
// misbehaviour gets its result, a failed exchange leaves the response
// empty, and the peak resident memory stays bounded whatever sizes the
// server claims.  Each case prints its peak memory growth.
#include <gtest/gtest.h>
#include <zul.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "container/fields.h"
#include "package_bytes.h"
#include "platform/platform.h"
#include "scripted_server.h"
#include "support/process_stats.h"
#include "support/test_support.h"

namespace zul::test {
namespace {

#ifdef ZUL_TEST_SANITIZED
// Sanitizer shadow memory and the allocator's quarantine count as resident.
constexpr int64_t kRssBoundKib = 32 * 1024;
#else
// In KiB, so 8 MiB: half of the 16 MiB attachment some cases send, and far below the 2 GiB some
// servers claim. Holding either whole breaks the bound.
constexpr int64_t kRssBoundKib = 8 * 1024;
#endif

// The progress callback receives only a value and no context pointer, so the vector that collects
// the values is reached through this global. play() points it at its own Outcome for the length of
// one exchange; outside that it is null and values are dropped.
std::vector<int>* g_progress = nullptr;
void ZUL_CALL record_progress(int value) {
  if (g_progress != nullptr) g_progress->push_back(value);
}

// What is kept of one exchange, copied out so that checks can run after the response is cleared.
// The starting values -99 and -1 stay when play() gives up before the exchange, and run_cases()
// then fails on both.
struct Outcome {
  int result = -99;
  int32_t object_count = 0;
  int32_t param_count = 0;
  std::vector<std::string> types;
  std::string response_text;  // the Response parameter
  std::vector<int> progress;
  std::vector<std::string> files;  // object files left in the working directory
  int64_t rss_growth_kib = -1;
};

// The tables fill this by position, so the order of the fields matters: {name, script, -1,
// nullptr, false, big} leaves check empty and attaches a file. Without a check, a case expecting 0
// gets the default expectations of play().
struct Case {
  std::string name;
  Script script;
  int result;
  std::function<void(const Outcome&)> check = {};
  bool with_progress = false;
  // A file object of this many payload bytes is attached to the request.
  size_t attachment = 0;
};

// Copies the terminator along with the text: "attach.obj" is 10 units, so 11 units or 22 bytes are
// written. The field must have room for that, as its size is not known here.
void set_name(zul_char16* field, const std::string& name) {
  std::u16string wide = u16(name);
  std::memcpy(field, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
}

// Plays one case in a fresh working directory: the request goes out with
// ZUL_send_n_recv (or ZUL_send_request and ZUL_recv_response with a
// progress callback), against the case's script.
Outcome play(const Case& c) {
  // Declared first so that it is destroyed last: the attachment, the object files and the check
  // below need the directory.
  TempDir dir;
  Outcome out;
  if (c.attachment != 0)
    write_file("attach.obj", stored_object("DFSA", pattern_bytes(c.attachment, 9)));
  ScriptedServer server(c.script);
  KT_conn conn{};
  if (KT_connect(u"127.0.0.1", server.port(), &conn, 5, 0, 0) != 1) {
    ADD_FAILURE() << "no connection to the scripted server";
    return out;
  }
  ZUL_request request;
  ZUL_init_request_for_sending(&request, "get", "2.0");
  if (c.attachment != 0) {
    // The test does not free this array itself; it goes with the request to ZUL_clear_request.
    request.objects = static_cast<ZUL_object_storage*>(std::malloc(sizeof(ZUL_object_storage)));
    ZUL_init_object_storage(&request.objects[0]);
    set_name(request.objects[0].file_name, "attach.obj");
    request.object_count = 1;
  }
  ZUL_response response;
  ZUL_init_response(&response);
  g_progress = &out.progress;
  {
    // Started only after the attachment is written and the server has its script, so that their
    // large buffers do not count as growth caused by the exchange.
    PeakRss peak;
    if (c.with_progress) {
      out.result = ZUL_send_request(&conn, &request);
      // Receiving is tried only after a successful send; otherwise the error of the send would be
      // overwritten by a later one.
      if (out.result == 0) out.result = ZUL_recv_response(&conn, &response, record_progress);
    } else {
      out.result = ZUL_send_n_recv(&conn, &request, &response);
    }
    out.rss_growth_kib = peak.growth_kib();
  }
  // The vector belongs to a local Outcome, so the global must not keep pointing at it after the
  // exchange.
  g_progress = nullptr;
  out.object_count = response.object_count;
  out.param_count = response.params.count;
  // A type code is four bytes with no terminator counted on, hence the explicit length. It also
  // keeps NUL bytes that are part of a type.
  for (int32_t i = 0; i < response.object_count; ++i)
    out.types.emplace_back(response.objects[i].header.type, 4);
  if (const char* text = ZUL_get_param(&response.params, "Response")) out.response_text = text;
  // Tested before ZUL_clear_response below, which would hide anything a failed exchange had left
  // behind.
  if (out.result != 0) {
    EXPECT_EQ(response.params.count, 0);
    EXPECT_EQ(response.objects, nullptr);
    EXPECT_EQ(response.object_count, 0);
  }
  ZUL_clear_request(&request);
  ZUL_clear_response(&response);
  // Closed before the join, so that a script still busy with this connection meets its end instead
  // of holding up the join.
  KT_close(&conn);
  server.join();
  // Listed after the response is cleared, so a name found here is a file that ZUL_clear_response
  // left in place.
  out.files = list_files("obj_");
  // A check replaces the default expectations rather than adding to them, so one that cares about
  // the "ok" answer has to test it again. It runs here, not in run_cases(), because checks on file
  // sizes need the directory to exist still.
  if (c.check) {
    c.check(out);
  } else if (c.result == 0) {
    EXPECT_EQ(out.response_text, "ok");
    EXPECT_EQ(out.object_count, 3);
  }
  return out;
}

void run_cases(const std::vector<Case>& cases) {
  // Under valgrind only the results are compared; the growth is printed but not judged.
  const bool measure = !under_valgrind();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = play(c);
    std::printf("[  hostile ] %-58s result %4d  peak RSS +%lld KiB\n", c.name.c_str(), out.result,
                static_cast<long long>(out.rss_growth_kib));
    // Flushed for each case, so that the output shows how far the run came if a later case crashes
    // or hangs.
    std::fflush(stdout);
    EXPECT_EQ(out.result, c.result);
    if (measure) {
      // The lower bound catches the initial -1, which means that nothing was measured.
      EXPECT_GE(out.rss_growth_kib, 0);
      EXPECT_LE(out.rss_growth_kib, kRssBoundKib);
    }
  }
}

// The measure the bounds here rest on sees memory touched and given back
// within its stretch, also when an earlier stretch had reached higher (a
// system whose peak cannot be reset must not report the old one).
TEST(PeakRss, SeesMemoryHeldBrieflyWithinTheStretch) {
  if (under_valgrind()) GTEST_SKIP() << "valgrind's own memory hides the program's";
  // The block is freed before growth_kib() is asked, so a measure of current memory would miss it
  // and only a peak can pass. Filling the vector with ones touches its pages; memory merely
  // reserved would not become resident.
  auto hold = [](size_t bytes) {
    PeakRss peak;
    {
      std::vector<uint8_t> block(bytes, 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      EXPECT_EQ(block[bytes / 2], 1);
    }
    return peak.growth_kib();
  };
  // The larger stretch must come first: the second call then shows whether the earlier peak leaks
  // into a later measure.
  const int64_t high = hold(48u << 20);
  const int64_t lower = hold(12u << 20);
  std::printf("[  hostile ] peak growth: %lld KiB for 48 MiB held, then %lld KiB for 12 MiB\n",
              static_cast<long long>(high), static_cast<long long>(lower));
  // 48 MiB are 49152 KiB and the bound is 45056, which leaves 4 MiB for pages that were already
  // resident before the stretch began.
  EXPECT_GE(high, 44 * 1024);
  EXPECT_GE(lower, 11 * 1024);
  // 12 MiB are 12288 KiB. A measure still reporting the first stretch would give about 49152 and
  // fail here.
  EXPECT_LT(lower, 24 * 1024);
}

// No header line is interpreted, so the length given here plays no part.
std::string ok_head_text() { return "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n"; }

// A head of exactly LENGTH bytes: the status line, one long header line
// and the blank line.
std::string head_of_length(size_t length, const std::string& status_line = "HTTP/1.1 200 OK") {
  std::string head = status_line + "\r\nX-Pad: ";
  // The 4 bytes set aside are the closing line ends. For 2047 bytes and the default status line,
  // 15 + 9 bytes are already there, so 2047 - 24 - 4 = 2019 letters are added. LENGTH must be at
  // least 28 with that line, or the unsigned subtraction wraps.
  head.append(length - head.size() - 4, 'a');
  return head + "\r\n\r\n";
}

// BYTES is a copy, so the fixture's package stays as it was. Sealing the header again after the
// change makes the outcome depend on the field's value and not on a stale checksum.
Bytes resealed_package(Bytes bytes, size_t field, uint32_t value) {
  put_le32(bytes, field, value);
  reseal_package(bytes);
  return bytes;
}

// The 128-byte header of OBJECT with payload_len set to VALUE and resealed.
Bytes header_claiming(const Bytes& object, uint32_t value) {
  // Only the header is taken. The caller appends the payload, so the length claimed and the length
  // sent can differ freely.
  Bytes header(object.begin(), object.begin() + long(obj::kSize));
  put_le32(header, obj::kPayloadLen, value);
  reseal_object(header, 0);
  return header;
}

std::vector<std::string> files_of_index(const Outcome& out, int index) {
  std::vector<std::string> found;
  // The underscore after the number keeps index 1 from matching files of index 10 and up.
  const std::string prefix = "obj_" + std::to_string(index) + "_";
  for (const auto& f : out.files)
    if (f.rfind(prefix, 0) == 0) found.push_back(f);
  return found;
}

// GoogleTest builds a new fixture for each test, and its members are initialised in the order they
// are declared. That order matters: good is packed from the three objects above it, and the
// offsets are computed from their sizes.
class HostileServer : public testing::Test {
 protected:
  void SetUp() override { ZUL_initialize(); }

  // Both forms read the request before sending, so the client has its send behind it when the
  // answer comes. An empty HEAD puts the package directly on the wire.
  Script answer(const std::string& head, const Bytes& body) {
    return {read_request(), send(concat({to_bytes(head), body}))};
  }
  Script answer(const Bytes& stream) { return {read_request(), send(stream)}; }

  Bytes command = command_object("ZULR", "Protocol=2.0|Response=ok\r\n\r\n");
  Bytes file_object = stored_object("DFSA", pattern_bytes(40000, 1));
  Bytes small_object = packed_object("QAPS", pattern_bytes(100, 2));
  // These objects are what play() expects when a case has no check: three of them, with
  // Response=ok coming from the command.
  Bytes good = package({command, file_object, small_object});
  Bytes ok_head = to_bytes(ok_head_text());
  // Offsets in GOOD.
  size_t file_at = 64 + command.size();
  size_t small_at = file_at + file_object.size();
};

TEST_F(HostileServer, SlowStalledAndOversizedHeads) {
  // The package header and the header of its first object, 192 bytes in all. Trickling them makes
  // the client assemble both from 1-byte arrivals.
  const size_t headers = 64 + 128;
  // The edge is at 2047 bytes. A longer head leaves its tail to be read as the package header,
  // which gives -5: one byte remains of 2048, and 63489 of 65536. The status line cases subtract
  // 13 because "HTTP/1.1 200 " has that many bytes. The 404 case shows that the status is still
  // judged when the head fills the limit exactly.
  std::vector<Case> cases = {
      {"head trickled one byte every 2 ms", {read_request(), trickle(ok_head, 2), send(good)}, 0},
      {"head and the first two headers trickled",
       {read_request(), trickle(concat({ok_head, Bytes(good.begin(), good.begin() + long(headers))}), 1),
        send(Bytes(good.begin() + long(headers), good.end()))},
       0},
      {"head stalls in its status line",
       {read_request(), send(to_bytes("HTTP/1.1 2")), pause(300), send(concat({to_bytes("00 OK\r\n\r\n"), good}))},
       0},
      {"stalls between the pieces of the package",
       {read_request(), send(concat({ok_head, Bytes(good.begin(), good.begin() + long(file_at))})), pause(200),
        send(Bytes(good.begin() + long(file_at), good.begin() + long(small_at))), pause(200),
        send(Bytes(good.begin() + long(small_at), good.end()))},
       0},
      {"trickled head that is cut off", {read_request(), trickle(to_bytes("HTTP/1.1 200 OK\r\nServer: sl"), 2),
                                         close_now()},
       -5},
      {"head of 2046 bytes", answer(head_of_length(2046), good), 0},
      {"head of exactly 2047 bytes", answer(head_of_length(2047), good), 0},
      {"head of 2048 bytes: its last byte is taken for the package", answer(head_of_length(2048), good), -5},
      {"head of 64 KiB", answer(head_of_length(65536), good), -5},
      // Reading stops after 2047 bytes without taking a byte of what follows.
      {"2047 bytes of status line without a line end, then the package",
       answer("HTTP/1.1 200 " + std::string(2047 - 13, 'x'), good), 0},
      {"3000 bytes of status line without a line end",
       answer("HTTP/1.1 200 " + std::string(3000 - 13, 'x'), good), -5},
      {"head of 2047 bytes with status 404", answer(head_of_length(2047, "HTTP/1.1 404 Not Found"), good), -5},
  };
  run_cases(cases);
}

TEST_F(HostileServer, StatusesOtherThanSuccess) {
  struct Row {
    std::string head;
    int result;
  };
  // The same good package follows each head, so the head alone decides the result. An interim 100
  // is not skipped, even with a 200 right behind it, and redirects are not followed. 204 and 206
  // count as success like the other 2xx codes. The row with an embedded NUL passes its length
  // explicitly, since the string would otherwise end at that byte.
  const Row rows[] = {
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", -5},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n", -5},
      {"HTTP/1.1 199 Informational\r\n\r\n", -5},
      {"HTTP/1.1 201 Created\r\n\r\n", 0},
      {"HTTP/1.1 204 No Content\r\n\r\n", 0},
      {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-9/99\r\n\r\n", 0},
      {"HTTP/1.1 299 Unassigned\r\n\r\n", 0},
      {"HTTP/1.1 301 Moved Permanently\r\nLocation: http://127.0.0.1:1/muvupdate\r\n\r\n", -5},
      {"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\n\r\n", -5},
      {"HTTP/1.1 304 Not Modified\r\n\r\n", -5},
      {"HTTP/1.1 307 Temporary Redirect\r\nLocation: /muvupdate\r\n\r\n", -5},
      {"HTTP/1.1 400 Bad Request\r\n\r\n", -5},
      {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"u\"\r\n\r\n", -5},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", -5},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n\r\n", -5},
      {"HTTP/1.1 429 Too Many Requests\r\nRetry-After: 1\r\n\r\n", -5},
      {"HTTP/1.1 502 Bad Gateway\r\n\r\n", -5},
      {"HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\n\r\n", -5},
      {"HTTP/1.1 599 Unassigned\r\n\r\n", -5},
      // Garbage where a status line belongs.
      {"", -5},  // the package with no head in front of it
      {"\r\n\r\n", -5},
      {"\n\n", -5},
      {"HTTP/1.1\r\n\r\n", -5},
      {"HTTP/1.1 OK 200\r\n\r\n", -5},
      {"200 OK\r\n\r\n", -5},
      {"HTTP/1.1   200 three spaces\r\n\r\n", -5},
      {std::string("HTTP/1.1\0 200 OK\r\n\r\n", sizeof "HTTP/1.1\0 200 OK\r\n\r\n" - 1), -5},
      {"\x80\x81\x82 200 OK\r\n\r\n", -5},
      // Forms the judgement accepts: one or two separators, then a '2'.
      {"HTTP/1.1  200 OK\r\n\r\n", 0},
      {"HTTP/1.1\t200 OK\r\n\r\n", 0},
      {"HTTP/1.0 200 OK\n\n", 0},
      {"ICY 200 OK\r\n\r\n", 0},
  };
  std::vector<Case> cases;
  for (const auto& row : rows) {
    std::string name = "head \"";
    // The first 40 bytes of the head serve as the case's name, with control and non-ASCII bytes
    // escaped so that it prints on one line.
    for (char ch : row.head.substr(0, 40)) {
      // Where char is signed, 0x80 would reach the %02X below as FFFFFF80 and be cut off by the
      // small buffer; as an unsigned char it prints as \x80.
      const auto b = static_cast<unsigned char>(ch);
      if (b == '\r') name += "\\r";
      else if (b == '\n') name += "\\n";
      else if (b < 0x20 || b >= 0x7F) { char hex[8]; std::snprintf(hex, sizeof hex, "\\x%02X", b); name += hex; }
      else name += ch;
    }
    cases.push_back({name + "\"", answer(row.head, good), row.result});
  }
  run_cases(cases);
}

TEST_F(HostileServer, BogusCountsAndLengths) {
  const Bytes three_mib = pattern_bytes(3u << 20, 7);
  // Whatever package_len claims, no progress value is negative and the
  // last one says done.
  auto sane_progress = [](const Outcome& out) {
    EXPECT_EQ(out.response_text, "ok");
    // Must stop the check here, because back() below needs at least one value.
    ASSERT_FALSE(out.progress.empty());
    for (int v : out.progress) EXPECT_GE(v, 0);
    EXPECT_EQ(out.progress.back(), ZUL_PROGRESS_DONE);
  };
  auto object_file_stays = [](int index, uintmax_t size) {
    // INDEX and SIZE are captured by value, since the returned check runs long after this call has
    // ended.
    return [index, size](const Outcome& out) {
      auto found = files_of_index(out, index);
      // Exactly one file, or found[0] below might not exist or might be the wrong one.
      ASSERT_EQ(found.size(), 1u);
      EXPECT_EQ(std::filesystem::file_size(found[0]), size);
    };
  };
  // A second argument to package() announces a count other than that of the objects passed, and
  // the hand-made header then follows as the next object. Where a transfer is cut short, the
  // partial file stays: 128 + 3145728 = 3145856 bytes for 3 MiB sent. A count of 65537 or a
  // payload of 2 GiB is refused before a file is made, while one byte less than 2 GiB is still
  // accepted. The object claiming 100 bytes ends as a complete file of 228 bytes.
  std::vector<Case> cases = {
      {"Content-Length 0 in front of a package",
       answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", good), 0},
      {"Content-Length -1", answer("HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", good), 0},
      {"Content-Length of 20 digits",
       answer("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", good), 0},
      {"two Content-Length lines and chunked",
       answer("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 7\r\n"
              "Transfer-Encoding: chunked\r\n\r\n",
              good),
       0},
      {"package_len 0, with progress", answer(ok_head_text(), resealed_package(good, pkg::kPackageLen, 0)), 0,
       sane_progress, true},
      {"package_len 101, far below the bytes sent, with progress",
       answer(ok_head_text(), resealed_package(good, pkg::kPackageLen, 101)), 0, sane_progress, true},
      {"package_len 0xFFFFFFFF, with progress", answer(ok_head_text(), resealed_package(good, pkg::kPackageLen, 0xFFFFFFFFu)), 0,
       sane_progress, true},
      {"package header_len 0xFFFFFFFF", answer(ok_head_text(), resealed_package(good, pkg::kHeaderLen, 0xFFFFFFFFu)), 0},
      {"object_count 1 while three objects follow",
       answer(ok_head_text(), resealed_package(good, pkg::kObjectCount, 1)), 0,
       [](const Outcome& out) {
         EXPECT_EQ(out.response_text, "ok");
         EXPECT_EQ(out.types, std::vector<std::string>{"ZULR"});
         EXPECT_TRUE(out.files.empty());
       }},
      {"object_count 4 while three objects come, then the end",
       answer(ok_head_text(), resealed_package(good, pkg::kObjectCount, 4)), -5,
       object_file_stays(1, file_object.size())},
      {"object_count 65537", answer(ok_head_text(), resealed_package(good, pkg::kObjectCount, 65537)), -5,
       [](const Outcome& out) { EXPECT_TRUE(out.files.empty()); }},
      {"a file object claiming 2 GiB - 1, 3 MiB sent, then the end",
       answer(concat({ok_head, package({command}, 2), header_claiming(file_object, 0x7FFFFFFFu), three_mib})),
       -5, object_file_stays(1, 128 + three_mib.size())},
      {"the response command claiming 2 GiB - 1, 3 MiB sent, then the end",
       answer(concat({ok_head, package({}, 1), header_claiming(command, 0x7FFFFFFFu), three_mib})), -5,
       object_file_stays(0, 128 + three_mib.size())},
      {"a file object claiming 2 GiB",
       answer(concat({ok_head, package({command}, 2), header_claiming(file_object, 0x80000000u), three_mib})),
       -5, [](const Outcome& out) { EXPECT_TRUE(out.files.empty()); }},
      // The rest of the payload is then read as the next object header.
      {"a file object claiming 100 bytes of its 40000",
       answer(concat({ok_head, package({command}, 3), header_claiming(file_object, 100),
                      Bytes(file_object.begin() + 128, file_object.end())})),
       -5, object_file_stays(1, 128 + 100)},
  };
  run_cases(cases);
}

// The slot array for the largest count a package header may announce is
// made at once; pages that no object reached must stay untouched, also
// when the failed load is cleared.
TEST_F(HostileServer, LargestAnnouncedCountCostsOnlyTheObjectsThatCame) {
  // The memory bound in run_cases() is the real test here. The 128-byte headers of 65536 slots
  // alone come to 8 MiB, the whole bound of a build without sanitizers, before the file names in
  // the slots are counted.
  run_cases({{"object_count 65536 while three objects come, then the end",
              answer(ok_head_text(), resealed_package(good, pkg::kObjectCount, 65536)), -5}});
}

TEST_F(HostileServer, WrappedMemoryHeldSizes) {
  // payload_len + 128 wraps to a small number in 32 bits: taken for a
  // memory-held object, such a size would overrun small_object.
  const Bytes tail = pattern_bytes(20000, 8);
  // With 128 added in 32 bits, these become 0, 16 and 127.
  const uint32_t sizes[] = {0xFFFFFF80u, 0xFFFFFF90u, 0xFFFFFFFFu};
  std::vector<Case> cases;
  for (uint32_t size : sizes) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", size);
    cases.push_back({std::string("ZULR command with payload_len ") + hex,
                     answer(concat({ok_head, package({}, 1), header_claiming(command, size), tail})), -5,
                     [](const Outcome& out) { EXPECT_TRUE(out.files.empty()); }});
    // The command and a complete file object come first, so the bad size is met at index 2, with
    // earlier objects already loaded.
    for (const char* type : {"QAPS", "JOBQ"}) {
      Bytes object = packed_object(type, pattern_bytes(50, 3));
      cases.push_back({std::string(type) + " object after a file object, payload_len " + hex,
                       answer(concat({ok_head, package({command, file_object}, 3), header_claiming(object, size),
                                      tail})),
                       -5, [](const Outcome& out) {
                         // The file object received before the bad header stays on disk, while the
                         // refused object must not have started a file.
                         EXPECT_EQ(files_of_index(out, 1).size(), 1u);
                         EXPECT_TRUE(files_of_index(out, 2).empty());
                       }});
    }
  }
  run_cases(cases);
}

TEST_F(HostileServer, CommandObjectsWithoutText) {
  // The padding makes the command too large for memory, so it ends up in a file and its
  // parameters, though well formed, are not read.
  std::string long_text = "Protocol=2.0|Response=ok|Pad=" + std::string(20000, 'p') + "\r\n\r\n";
  Bytes large_command = command_object("ZULR", long_text);
  Bytes broken_command = command;
  // One flipped bit makes the payload checksum wrong. The header is then sealed again, so it is
  // accepted and only the payload fails.
  put_le32(broken_command, obj::kPayloadCrc, get_le32(broken_command, obj::kPayloadCrc) ^ 1);
  reseal_object(broken_command, 0);
  // Built with a count, because a literal starting with NUL would give an empty string.
  Bytes unknown = stored_object(std::string(4, '\0'), pattern_bytes(10, 4));
  auto no_text = [](size_t file_size) {
    // The command's bytes are kept whole as the file of index 0. The result is still 0, but
    // neither parameters nor objects are reported, not even the small object that followed.
    return [file_size](const Outcome& out) {
      EXPECT_EQ(out.param_count, 0);
      EXPECT_EQ(out.object_count, 0);
      auto found = files_of_index(out, 0);
      ASSERT_EQ(found.size(), 1u);
      EXPECT_EQ(std::filesystem::file_size(found[0]), file_size);
    };
  };
  std::vector<Case> cases = {
      {"a response command too large to be held in memory",
       answer(ok_head_text(), package({large_command, small_object})), 0, no_text(large_command.size())},
      {"a response command that does not unpack", answer(ok_head_text(), package({broken_command, small_object})),
       0, no_text(broken_command.size())},
      {"a type code of four NUL bytes", answer(ok_head_text(), package({command, unknown})), -100,
       [](const Outcome& out) { EXPECT_EQ(files_of_index(out, 1).size(), 1u); }},
  };
  // Capturing covers the whole batch, as the message looked for comes from the last case. The text
  // is written out again afterwards, so that nothing printed to stderr is lost from the log.
  testing::internal::CaptureStderr();
  run_cases(cases);
  std::string printed = testing::internal::GetCapturedStderr();
  std::fputs(printed.c_str(), stderr);
  EXPECT_NE(printed.find("Unknown object type received \n"), std::string::npos);
}

TEST_F(HostileServer, ResetsAndClosesAroundTheExchange) {
  // Larger than the socket buffers of both ends together, so that the
  // client is still writing when the server gives up.
  const size_t big = 16u << 20;
  // A failed send gives -1 and a failed receive -5. When the server only ends its own direction,
  // the send still goes through and it is the missing answer that fails. In the last two cases the
  // answer is already waiting while the client writes, and must still be read once the request is
  // out.
  std::vector<Case> cases = {
      {"reset while the client sends 16 MiB", {read_some(100000), reset()}, -1, nullptr, false, big},
      {"closed unread while the client sends 16 MiB", {read_some(100000), close_now()}, -1, nullptr, false, big},
      {"server's direction ends while the client sends 16 MiB", {read_some(1000), shut_write()}, -5, nullptr, false,
       big},
      {"the answer comes before the request is read", {send(concat({ok_head, good})), read_request()}, 0},
      {"the answer comes before a 16 MiB request is read", {send(concat({ok_head, good})), read_request()}, 0,
       nullptr, false, big},
  };
  // Offsets into the head followed by the package. The head is 41 bytes long, so the cut after the
  // package header falls at 105, and the one in the command's payload at 41 + 64 + 130 = 235, two
  // bytes past its object header.
  const std::pair<const char*, size_t> cuts[] = {
      {"before the head", 0},
      {"in the head", 9},
      {"after the head", ok_head.size()},
      {"in the package header", ok_head.size() + 30},
      {"after the package header", ok_head.size() + 64},
      {"in the command object's header", ok_head.size() + 64 + 100},
      {"in the command object's payload", ok_head.size() + 64 + 130},
      {"in a file object's payload", ok_head.size() + file_at + 128 + 20000},
      {"before the last byte", ok_head.size() + good.size() - 1},
  };
  const Bytes stream = concat({ok_head, good});
  // The pause gives the client time to read what was sent, since a reset may discard bytes that
  // have arrived but were not read yet. Without it the cuts would blur into one another.
  for (const auto& [where, at] : cuts)
    cases.push_back({std::string("reset ") + where,
                     {read_request(), send(Bytes(stream.begin(), stream.begin() + long(at))), pause(50), reset()},
                     -5});
  run_cases(cases);
}

// A response record handed to ZUL_send_n_recv must come back empty on every
// failure, so that the usual "clear whatever came back" is safe; here the
// send itself fails, and the record held leftovers of an earlier use.
TEST_F(HostileServer, FailedSendLeavesTheResponseEmpty) {
  TempDir dir;
  write_file("attach.obj", stored_object("DFSA", pattern_bytes(16u << 20, 9)));
  ScriptedServer server({read_some(100000), reset()});
  KT_conn conn{};
  ASSERT_EQ(KT_connect(u"127.0.0.1", server.port(), &conn, 5, 0, 0), 1);
  ZUL_request request;
  ZUL_init_request_for_sending(&request, "get", "2.0");
  request.objects = static_cast<ZUL_object_storage*>(std::malloc(sizeof(ZUL_object_storage)));
  ZUL_init_object_storage(&request.objects[0]);
  set_name(request.objects[0].file_name, "attach.obj");
  request.object_count = 1;
  ZUL_response response;
  // Fills the counts and pointers with nonsense, so the call passes only if it empties the record
  // itself, without following what was there. play() cannot show this, because it initialises its
  // response.
  std::memset(&response, 0xA5, sizeof response);
  EXPECT_EQ(ZUL_send_n_recv(&conn, &request, &response), -1);
  const bool empty = response.params.count == 0 && response.params.keys == nullptr &&
                     response.objects == nullptr && response.object_count == 0 &&
                     response.owned_buffer == nullptr;
  EXPECT_TRUE(empty) << "the response record still holds what it held before the call";
  // Cleared only when found empty; otherwise the call would be handed the 0xA5 pointers to
  // release.
  if (empty) ZUL_clear_response(&response);
  ZUL_clear_request(&request);
  KT_close(&conn);
}

// ---- a slow reader on the other side of a send --------------------------------

struct SlowStream {
  KT_conn conn{};  // first member: the reader finds the stream from it
  size_t reads = 0;
};

// At most 4096 bytes a millisecond.
int ZUL_CALL slow_reader(KT_conn* conn, void* dest, int max) {
  // Valid only for a connection that is the first member of a SlowStream, as the server thread
  // passes it.
  auto* stream = reinterpret_cast<SlowStream*>(conn);
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Capped by MAX as well as 4096, so that no more is written than DEST can take.
  const long n = recv_some(conn->sock, dest, size_t(std::min(max, 4096)));
  ++stream->reads;
  // The end of the stream and an error are both reported as -1, so the caller never sees a read of
  // 0 bytes.
  return n > 0 ? int(n) : -1;
}

TEST_F(HostileServer, SlowReaderOnTheOtherSideOfASend) {
  TempDir dir;
  // At 4096 bytes a read, 4 MiB take at least 1024 reads of a millisecond or more, which stretches
  // the client's send to over a second.
  constexpr size_t kPayload = 4u << 20;
  write_file("attach.obj", stored_object("DFSA", pattern_bytes(kPayload, 5)));
  const Bytes answer_bytes = concat({ok_head, good});

  Listener listener;
  const int small_buffer = 4096;
  // Small receive buffers, here and on the accepted socket, keep the kernel from taking in much of
  // the 4 MiB by itself; the client would otherwise finish without waiting for the reader.
  set_receive_buffer(listener.fd, small_buffer);
  // These are written by the server thread without a lock, so they may be read only after the join
  // below.
  int load_result = -99;
  int32_t loaded_objects = 0;
  std::string received_name;
  std::string head;
  SlowStream stream;
  std::thread server([&] {
    int fd = listener.accept_one();
    if (fd < 0) return;
    set_receive_buffer(fd, small_buffer);
    // The request head, a byte at a time, then the package through the
    // slow reader.
    char c;
    // One byte at a time, so that nothing beyond the blank line is taken: the package starts with
    // the very next byte, and the loader must find it in the socket.
    while (head.size() < 2047 && recv_some(fd, &c, 1) == 1) {
      head.push_back(c);
      if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
    }
    stream.conn.sock = fd;
    ZUL_package package;
    load_result = ZUL_load_package(slow_reader, &stream.conn, &package, nullptr, 0);
    loaded_objects = package.object_count;
    // Object 0 is the command and object 1 the attachment. The name is copied now, because the
    // package is cleared next.
    if (load_result == 0 && package.object_count == 2)
      received_name = utf8_name(package.objects[1].file_name);
    ZUL_clear_package(&package, 1);
    size_t done = 0;
    while (done < answer_bytes.size()) {
      const long n = send_some(fd, answer_bytes.data() + done, answer_bytes.size() - done);
      if (n <= 0) break;
      done += size_t(n);
    }
    platform::sock_shutdown(fd, false);
    // The descriptor stays open until the client has closed. Closing it earlier, with bytes still
    // unread, could reset the connection and cost the client the end of the answer.
    read_until_closed(fd, 10000);
    close_socket(fd);
  });

  KT_conn conn{};
  ASSERT_EQ(KT_connect(u"127.0.0.1", listener.port, &conn, 5, 0, 0), 1);
  ZUL_request request;
  ZUL_init_request_for_sending(&request, "get", "2.0");
  request.objects = static_cast<ZUL_object_storage*>(std::malloc(sizeof(ZUL_object_storage)));
  ZUL_init_object_storage(&request.objects[0]);
  set_name(request.objects[0].file_name, "attach.obj");
  request.object_count = 1;
  ZUL_response response;
  ZUL_init_response(&response);

  int result;
  int64_t growth;
  const auto wall_start = std::chrono::steady_clock::now();
  // The CPU time of this thread only: the server runs in the same process, and its work must not
  // be charged to the client.
  const double cpu_start = thread_cpu_seconds();
  {
    PeakRss peak;
    result = ZUL_send_n_recv(&conn, &request, &response);
    growth = peak.growth_kib();
  }
  const double cpu = thread_cpu_seconds() - cpu_start;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  // Saved before the response is cleared below.
  const int32_t response_objects = response.object_count;
  ZUL_clear_request(&request);
  ZUL_clear_response(&response);
  KT_close(&conn);
  // Makes the values written by the server thread visible here; the checks that follow depend on
  // it.
  server.join();

  std::printf("[  hostile ] slow reader, 4 MiB attached: result %d, %zu server reads, %.2f s wall, "
              "%.3f s client CPU, peak RSS +%lld KiB\n",
              result, stream.reads, wall, cpu, static_cast<long long>(growth));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(response_objects, 3);
  EXPECT_EQ(head.rfind("POST /muvupdate HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(load_result, 0);
  EXPECT_EQ(loaded_objects, 2);
  // The server read in small pieces, so the client's writes had to wait.
  EXPECT_GE(stream.reads, kPayload / 4096);
  ASSERT_FALSE(received_name.empty());
  // Compares the two files byte for byte, object header included, so a piece lost, repeated or
  // reordered between the waiting writes would show.
  EXPECT_TRUE(read_file(received_name) == read_file("attach.obj"));
  if (!under_valgrind()) {
    // A sender that waits in the kernel uses next to no CPU; one that
    // polls a full socket would use all of the wall time.
    EXPECT_LT(cpu, 0.25 * wall);
#ifndef ZUL_TEST_SANITIZED
    // The file goes out in pieces, never held whole.
    EXPECT_LE(growth, 2 * 1024);
#else
    EXPECT_LE(growth, kRssBoundKib);
#endif
  }
}

}  // namespace
}  // namespace zul::test
