// What a send puts on the wire, read back from a loopback peer.
#include <gtest/gtest.h>
#include <signal.h>
#include <zul.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "container/fields.h"
#include "package_bytes.h"
#include "platform/platform.h"
#include "support/records.h"
#include "support/test_support.h"

namespace zul::test {
namespace {

// A connected pair on loopback: CONN is the sending end.
struct Pair {
  Listener listener;
  KT_conn conn{};
  int peer = -1;
  Pair() {
    // The connection is filled by hand instead of through KT_connect, so these tests depend on the
    // send side alone. The host text is what later shows up in the request's Host line.
    conn.tls_context = nullptr;
    conn.tls_connection = nullptr;
    conn.sock = connect_loopback(listener.port);
    platform::copy_u16(platform::u16(conn.host), 256, u"127.0.0.1");
    conn.port = listener.port;
    conn.road = ZUL_ROAD_DIRECT;
    // Connecting and accepting on one thread works because the system completes the connection in
    // the listen queue before accept_one is called.
    peer = listener.accept_one();
  }
  ~Pair() {
    // Either socket may already have been closed by a test, which then stores -1 in its place so
    // that this destructor does not close a reused descriptor.
    close_socket(conn.sock);
    close_socket(peer);
  }
  // Closes the sending end and gives all the peer received.
  Bytes received_after_close() {
    // The close must come first: read_until_closed finishes only at the end of the stream, and
    // bytes already sent stay readable after it. The pair cannot send any more afterwards.
    close_socket(conn.sock);
    conn.sock = -1;
    return read_until_closed(peer);
  }
};

// Runs SEND on a thread while the peer reads one HTTP message.
template <typename F>
int send_and_read(Pair& pair, F send, HttpMessage& message) {
  // The value -2 is one that no test expects, so a send that never ran cannot pass for a result.
  int result = -2;
  // The send needs its own thread because a body larger than the socket buffers blocks it until
  // the peer reads. The result is read only after the join.
  std::thread sender([&] { result = send(); });
  bool ok = read_http_message(pair.peer, message);
  sender.join();
  EXPECT_TRUE(ok);
  return result;
}

std::string command_text(const ZUL_params& params) {
  char* text = nullptr;
  int32_t len = 0;
  // Builds the text from the params with the library's own call, so the tests compare the wire
  // content with the record and not with a fixed string. The returned block is the caller's to
  // free.
  EXPECT_EQ(ZUL_combine_params(&params, &text, &len), 0);
  std::string s(text, size_t(len));
  std::free(text);
  return s;
}

// Unpacks the object at the front of BYTES; gives its content.
std::string unpack_text(const uint8_t* bytes, size_t length) {
  unsigned char* content = nullptr;
  uint32_t content_len = 0;
  EXPECT_EQ(ZUL_unpack_obj(bytes, uint32_t(length), &content, &content_len, nullptr), 0);
  // The text ends at the first zero byte, which drops any zeros behind it; content_len keeps the
  // scan inside the block when there is none.
  std::string s(reinterpret_cast<char*>(content),
                strnlen(reinterpret_cast<char*>(content), content_len));
  std::free(content);
  return s;
}

TEST(Send, CommandOnlyRequest) {
  Pair pair;
  ZUL_request request;
  ZUL_init_request_for_sending(&request, "ping", "2.0");
  HttpMessage m;
  ASSERT_EQ(send_and_read(
                pair, [&] { return ZUL_send_request(&pair.conn, &request); }, m),
            0);
  EXPECT_EQ(m.head,
            "POST /muvupdate HTTP/1.1\r\nUser-Agent: Mozilla/4.0 (compatible; WRB 5.6.4; Windows "
            "NT 5.1)\r\n"
            "Host: 127.0.0.1\r\nCache-Control: no-cache\r\nContent-Length: " +
                std::to_string(m.body.size()) + "\r\n\r\n");
  // The checks below read at fixed offsets, so the body must first be known to hold the 64 byte
  // package header, a 128 byte object header and at least 8 bytes of payload.
  ASSERT_GE(m.body.size(), 64u + 136u);
  const auto* header = reinterpret_cast<const ZUL_package_header*>(m.body.data());
  EXPECT_EQ(ZUL_verify_package_hdr(header), 0);
  EXPECT_EQ(std::string(header->version, 8), "02050000");
  EXPECT_EQ(get_le32(m.body, pkg::kObjectCount), 1u);
  // The package length counts what follows the package header, so it is 64 less than the body.
  EXPECT_EQ(get_le32(m.body, pkg::kPackageLen), m.body.size() - 64);
  const uint8_t* command = m.body.data() + 64;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(command), 4), "ZULC");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(command) + 4, 11), "ZUL Command");
  // Twenty characters at offset 24 of the object header: the first ten are zeros and the rest must
  // be digits, whose values are left open.
  std::string version(reinterpret_cast<const char*>(command) + 24, 20);
  EXPECT_EQ(version.substr(0, 10), "0000000000");
  EXPECT_EQ(version.find_first_not_of("0123456789"), std::string::npos) << version;
  EXPECT_EQ(get_le32(m.body, 64 + obj::kFlags), ZUL_OBJ_ENCIPHERED);
  // The payload length leaves out the 128 byte object header. With a single object, header and
  // payload together must fill the rest of the package.
  EXPECT_EQ(get_le32(m.body, 64 + obj::kPayloadLen) + 128, m.body.size() - 64);
  EXPECT_EQ(unpack_text(command, m.body.size() - 64), command_text(request.params));
  ZUL_clear_request(&request);
}

TEST(Send, ResponseGoesBehindAResponseHead) {
  Pair pair;
  ZUL_response response;
  ZUL_init_response_for_sending(&response, "pong");
  HttpMessage m;
  ASSERT_EQ(send_and_read(
                pair, [&] { return ZUL_send_response(&pair.conn, &response); }, m),
            0);
  EXPECT_EQ(m.head.rfind("HTTP/1.1 200 ", 0), 0u) << m.head;
  EXPECT_NE(m.head.find("Content-Length: " + std::to_string(m.body.size()) + "\r\n"),
            std::string::npos);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.body.data()) + 64, 4), "ZULR");
  // The name field sits four bytes into the object header, right behind the type, hence 64 + 4.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.body.data()) + 68, 12), "ZUL Response");
  EXPECT_EQ(unpack_text(m.body.data() + 64, m.body.size() - 64), command_text(response.params));
  ZUL_clear_response(&response);
}

TEST(Send, AttachedObjectsByEachCase) {
  TempDir dir;
  Bytes content = pattern_bytes(5000, 1);
  Bytes packed = packed_object("QAPS", pattern_bytes(700, 2));
  Bytes in_file = packed_object("NETA", pattern_bytes(40000, 3));
  write_file("object.bin", in_file);
  Bytes ready = stored_object("DFSB", pattern_bytes(33, 4));

  ZUL_request request;
  ZUL_init_request_for_sending(&request, "get", "2.0");
  request.objects = new_slots(4);
  request.object_count = 4;
  ZUL_object_storage* s = request.objects;
  // The four slots differ in what they supply, and each takes another way through the send: bare
  // data, a packed block without a slot header, a file name, and a packed block with its header
  // already copied.
  std::memcpy(s[0].header.type, "DFSA", 4);  // data, packed during the send
  s[0].data = heap_copy(content);
  s[0].data_len = uint32_t(content.size());
  s[1].packed = heap_copy(packed);  // packed
  s[1].packed_len = uint32_t(packed.size());
  platform::copy_u16(platform::u16(s[2].file_name), 256, u"object.bin");  // a file
  std::memcpy(&s[3].header, ready.data(), 128);            // header and packed as they stand
  s[3].packed = heap_copy(ready);
  s[3].packed_len = uint32_t(ready.size());

  Bytes first_body;
  // The same request is sent twice on fresh connections. The first round packs slot 0, and the
  // second finds the packed object already there and must send it unchanged.
  for (int round = 0; round < 2; ++round) {
    Pair pair;
    HttpMessage m;
    ASSERT_EQ(send_and_read(
                  pair, [&] { return ZUL_send_request(&pair.conn, &request); }, m),
              0);
    // The data slot now carries its packed object and header.
    ASSERT_NE(s[0].packed, nullptr);
    EXPECT_EQ(std::memcmp(&s[0].header, s[0].packed, 128), 0);
    // The 5000 bytes of content grow to 5008 in packed form although 5000 is already a multiple of
    // eight. With the 128 byte header that makes 5136.
    EXPECT_EQ(s[0].packed_len, 128u + 5000u + 8u);
    Bytes slot0(s[0].packed, s[0].packed + s[0].packed_len);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(slot0.data()) + 4, 14), "Pattern Pack A");

    // The command object's length is taken from the wire, and its bytes are copied from the body
    // itself. The comparison therefore checks what comes after it: the slots in order, with
    // nothing between them.
    const size_t command_len = 128 + get_le32(m.body, 64 + obj::kPayloadLen);
    Bytes expected = concat({Bytes(m.body.begin(), m.body.begin() + 64 + long(command_len)), slot0,
                             packed, in_file, ready});
    EXPECT_TRUE(m.body == expected);
    EXPECT_EQ(get_le32(m.body, pkg::kObjectCount), 5u);
    EXPECT_EQ(get_le32(m.body, pkg::kPackageLen), m.body.size() - 64);
    // The test never filled the headers of slots 1 and 2; the send copies them from the packed
    // block and from the file.
    EXPECT_EQ(std::memcmp(&s[1].header, packed.data(), 128), 0);
    EXPECT_EQ(std::memcmp(&s[2].header, in_file.data(), 128), 0);
    // Only the part after the command object is compared between rounds. Both bodies are cut at
    // this round's command_len, so the two commands must have the same length.
    if (round == 0) {
      first_body = m.body;
    } else {
      // The attached objects go out again byte for byte.
      EXPECT_TRUE(Bytes(first_body.begin() + 64 + command_len, first_body.end()) ==
                  Bytes(m.body.begin() + 64 + command_len, m.body.end()));
    }
  }
  ZUL_clear_request(&request);
}

TEST(Send, ShortPackedBlockIsReplacedWhenDataIsGiven) {
  Pair pair;
  ZUL_request request;
  ZUL_init_request_for_sending(&request, "get", "2.0");
  request.objects = new_slots(1);
  request.object_count = 1;
  ZUL_object_storage& s = request.objects[0];
  std::memcpy(s.header.type, "MSGS", 4);
  // A block of 100 bytes is too short for the 128 byte header, so it cannot be an object, and the
  // slot's data is packed in its place.
  s.packed = heap_copy(Bytes(100, 7));
  s.packed_len = 100;
  Bytes content = pattern_bytes(12, 5);
  s.data = heap_copy(content);
  s.data_len = 12;
  HttpMessage m;
  ASSERT_EQ(send_and_read(
                pair, [&] { return ZUL_send_request(&pair.conn, &request); }, m),
            0);
  // Twelve bytes of content become a 16 byte payload, giving 144 bytes with the header.
  ASSERT_EQ(s.packed_len, 128u + 16u);
  unsigned char* back = nullptr;
  uint32_t back_len = 0;
  ASSERT_EQ(ZUL_unpack_obj(s.packed, s.packed_len, &back, &back_len, nullptr), 0);
  EXPECT_EQ(Bytes(back, back + 12), content);
  std::free(back);
  // The object is the last in the package, so it is the last 144 bytes of the body.
  EXPECT_TRUE(Bytes(m.body.end() - 144, m.body.end()) == Bytes(s.packed, s.packed + 144));
  ZUL_clear_request(&request);
}

// Slots that must make the send fail before any byte goes out.
struct Refused {
  const char* name;
  // Each function spoils one slot. Those that need a file write it under a relative name, so the
  // case's TempDir must exist before the call.
  void (*fill)(ZUL_object_storage&);
};

void fill_bad_packed(ZUL_object_storage& s) {
  Bytes b = packed_object("QAPS", pattern_bytes(50, 1));
  // One flipped bit inside the header is enough to make its stored checksum disagree.
  b[10] ^= 1;
  s.packed = heap_copy(b);
  s.packed_len = uint32_t(b.size());
}
void fill_missing_file(ZUL_object_storage& s) {
  platform::copy_u16(platform::u16(s.file_name), 256, u"missing.bin");
}
void fill_short_file(ZUL_object_storage& s) {
  Bytes b = stored_object("DFSA", pattern_bytes(100, 1));
  b.pop_back();
  write_file("short.bin", b);
  platform::copy_u16(platform::u16(s.file_name), 256, u"short.bin");
}
void fill_long_file(ZUL_object_storage& s) {
  Bytes b = stored_object("DFSA", pattern_bytes(100, 1));
  // A single extra byte is refused as well, so a file's length must match its header exactly, not
  // merely reach it.
  b.push_back(0);
  write_file("long.bin", b);
  platform::copy_u16(platform::u16(s.file_name), 256, u"long.bin");
}
void fill_header_only_file(ZUL_object_storage& s) {
  // At 100 bytes the file ends before a 128 byte header is complete.
  write_file("stub.bin", Bytes(100, 0));
  platform::copy_u16(platform::u16(s.file_name), 256, u"stub.bin");
}
void fill_header_without_body(ZUL_object_storage& s) {
  Bytes b = stored_object("DFSA", pattern_bytes(100, 1));
  // The header announces an object, but the slot has no packed block and no file name to take it
  // from.
  std::memcpy(&s.header, b.data(), 128);
}
void fill_packed_disagreeing(ZUL_object_storage& s) {
  Bytes b = stored_object("DFSA", pattern_bytes(100, 1));
  std::memcpy(&s.header, b.data(), 128);
  // Both copies of the header still announce the full length, while the block ends ten bytes
  // early.
  b.erase(b.end() - 10, b.end());
  s.packed = heap_copy(b);
  s.packed_len = uint32_t(b.size());
}
void fill_short_packed_and_file(ZUL_object_storage& s) {
  write_file("whole.bin", stored_object("DFSA", pattern_bytes(100, 1)));
  platform::copy_u16(platform::u16(s.file_name), 256, u"whole.bin");
  // The file is whole, so the short block in front of it causes the failure: a send does not fall
  // back to the file, whereas it does pack data when the slot has some.
  s.packed = heap_copy(Bytes(64, 1));
  s.packed_len = 64;
}

TEST(Send, BadSlotsFailBeforeAnyByteIsWritten) {
  const Refused cases[] = {
      {"packed header checksum", fill_bad_packed},
      {"file missing", fill_missing_file},
      {"file shorter than announced", fill_short_file},
      {"file longer than announced", fill_long_file},
      {"file shorter than a header", fill_header_only_file},
      {"header without packed or file", fill_header_without_body},
      {"packed shorter than its header says", fill_packed_disagreeing},
      {"short packed in front of a file", fill_short_packed_and_file},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Pair pair;
    ZUL_request request;
    ZUL_init_request_for_sending(&request, "get", "2.0");
    request.objects = new_slots(2);
    request.object_count = 2;
    // The first slot is good and the second is the bad one. An empty stream at the peer thus shows
    // that every slot is checked before the first is written. Its 10 bytes of content pack to 16.
    request.objects[0].packed = heap_copy(packed_object("QAPS", pattern_bytes(10, 1)));
    request.objects[0].packed_len = 128 + 16;
    c.fill(request.objects[1]);
    EXPECT_EQ(ZUL_send_request(&pair.conn, &request), -1);
    EXPECT_TRUE(pair.received_after_close().empty());
    ZUL_clear_request(&request);
  }
}

// The callback receives only the slot and the phase, so the record of calls has to be global. The
// test that uses it clears it at the end.
std::vector<int> g_phases;
void ZUL_CALL note_phase(ZUL_object_storage*, int phase) { g_phases.push_back(phase); }

TEST(Send, SendObjectResults) {
  TempDir dir;
  Pair pair;
  ZUL_object_storage slot;
  ZUL_init_object_storage(&slot);
  slot.on_send = note_phase;
  EXPECT_EQ(ZUL_send_object(nullptr, &slot), -1);
  EXPECT_EQ(ZUL_send_object(&pair.conn, nullptr), -1);
  // Null arguments are refused before the callback is reached.
  EXPECT_TRUE(g_phases.empty());

  platform::copy_u16(platform::u16(slot.file_name), 256, u"missing.bin");
  EXPECT_EQ(ZUL_send_object(&pair.conn, &slot), -1);
  // Phase 1 comes before the attempt and phase 0 after it, even when the file cannot be opened.
  EXPECT_EQ(g_phases, (std::vector<int>{1, 0}));

  write_file("empty.bin", {});
  platform::copy_u16(platform::u16(slot.file_name), 256, u"empty.bin");
  EXPECT_EQ(ZUL_send_object(&pair.conn, &slot), 0);

  Bytes big = pattern_bytes(40000, 3);
  write_file("big.bin", big);
  platform::copy_u16(platform::u16(slot.file_name), 256, u"big.bin");
  // For a file the result is the size of the last piece, not the total: 40000 bytes go out as
  // 16384, 16384 and 7232.
  EXPECT_EQ(ZUL_send_object(&pair.conn, &slot), 40000 - 2 * 16384);

  Bytes packed = packed_object("QAPS", pattern_bytes(20, 1));
  // The slot still names big.bin, but the packed block is preferred. It points into a vector here,
  // so it is taken out again below and the slot is never cleared. The result is the block's whole
  // size.
  slot.packed = packed.data();
  slot.packed_len = uint32_t(packed.size());
  EXPECT_EQ(ZUL_send_object(&pair.conn, &slot), int(packed.size()));
  slot.packed = nullptr;
  slot.packed_len = 0;
  // Four calls got as far as the callback: the missing, empty and big files and the packed block.
  EXPECT_EQ(g_phases, (std::vector<int>{1, 0, 1, 0, 1, 0, 1, 0}));
  g_phases.clear();
  // Nothing reads the peer until now, so this relies on the socket buffers holding both objects, a
  // little over 40000 bytes.
  EXPECT_TRUE(pair.received_after_close() == concat({big, packed}));
}

// The platform's table without send_file: files are read and sent.
platform::Io without_send_file() {
  // This is a copy, so taking out send_file leaves the system's own table as it was.
  platform::Io table = platform::system_io();
  table.send_file = nullptr;
  return table;
}

// A response with an object file as CONTENT, sent on PAIR while the
// peer reads it: the send's result, and the body read.
int send_file_response(Pair& pair, const Bytes& content, Bytes& body) {
  write_file("f.obj", content);
  ZUL_response response;
  ZUL_init_response_for_sending(&response, "OK");
  response.objects = new_slots(1);
  response.object_count = 1;
  platform::copy_u16(platform::u16(response.objects[0].file_name), 256, u"f.obj");
  HttpMessage m;
  const int result = send_and_read(pair, [&] { return ZUL_send_response(&pair.conn, &response); }, m);
  ZUL_clear_response(&response);
  body = m.body;
  return result;
}

// A response's object file goes out byte for byte whether it goes straight
// from the file to the socket or is read and sent in pieces.
TEST(Send, ResponseFilesGoOutTheSameWithAndWithoutSendFile) {
  TempDir dir;
  // set_io is given this table's address, so the table must outlive each send that uses it.
  const platform::Io plain = without_send_file();
  // Size 0 leaves an object without content, 16384 is the piece size seen in SendObjectResults,
  // and the larger ones need several pieces.
  for (size_t size : {size_t(0), size_t(1), size_t(16384), size_t(40000), size_t(600000)}) {
    SCOPED_TRACE(size);
    const Bytes object = stored_object("DFSA", pattern_bytes(size, 7));
    size_t body_size[2];
    for (int with = 0; with < 2; ++with) {
      Pair pair;
      if (with == 0) platform::set_io(&plain);
      Bytes body;
      const int result = send_file_response(pair, object, body);
      // The default table is put back before the ASSERT below can leave the test; otherwise the
      // library would keep a pointer to a destroyed table.
      platform::set_io(nullptr);
      EXPECT_EQ(result, 0) << with;
      body_size[with] = body.size();
      // This also keeps the step back from the end of the body within its bounds.
      ASSERT_GT(body.size(), object.size());
      EXPECT_TRUE(std::equal(object.begin(), object.end(), body.end() - object.size())) << with;
    }
    EXPECT_EQ(body_size[0], body_size[1]);
  }
}

#if !defined(_WIN32)  // the broken-pipe signal is POSIX
// A peer that goes away mid-file fails the send; the sender gets no
// SIGPIPE (which would end this process) and none is left pending.
TEST(Send, ResponseFileToAPeerThatWentAwayFailsWithoutASignal) {
  TempDir dir;
  // 32 << 20 is 33554432 bytes, far more than the socket buffers are expected to hold, so the send
  // is still under way when the peer closes.
  write_file("big.obj", stored_object("DFSA", pattern_bytes(32 << 20, 5)));
  struct sigaction dfl {}, before {};
  dfl.sa_handler = SIG_DFL;
  // An ignored SIGPIPE, perhaps inherited from the parent process, would hide a signal the send
  // let through. With the default action such a signal ends the process, and the old setting is
  // restored at the end.
  sigaction(SIGPIPE, &dfl, &before);
  Pair pair;
  ZUL_response response;
  ZUL_init_response_for_sending(&response, "OK");
  response.objects = new_slots(1);
  response.object_count = 1;
  platform::copy_u16(platform::u16(response.objects[0].file_name), 256, u"big.obj");
  std::thread reader([&] {
    uint8_t buf[4096];
    // Reading a little first makes sure the send has begun before the peer goes away.
    recv_some(pair.peer, buf, sizeof buf);
    close_socket(pair.peer);
    pair.peer = -1;
  });
  EXPECT_EQ(ZUL_send_response(&pair.conn, &response), -1);
  reader.join();
  ZUL_clear_response(&response);
  sigset_t pending;
  sigpending(&pending);
  // A signal that was blocked during the send but not consumed would still be pending here and
  // would strike once unblocked. sigismember gives 1 for a member of the set.
  EXPECT_NE(sigismember(&pending, SIGPIPE), 1);
  sigaction(SIGPIPE, &before, nullptr);
}
#endif

TEST(Send, MissingArguments) {
  Pair pair;
  ZUL_request request;
  ZUL_init_request_for_sending(&request, "get", "2.0");
  ZUL_response response;
  ZUL_init_response(&response);
  EXPECT_EQ(ZUL_send_request(&pair.conn, nullptr), -1);
  EXPECT_EQ(ZUL_send_request(nullptr, &request), -1);
  EXPECT_EQ(ZUL_send_response(&pair.conn, nullptr), -1);
  EXPECT_EQ(ZUL_send_response(nullptr, &response), -1);
  // Refused calls must leave the good connection untouched, including those given a valid
  // connection but no record.
  EXPECT_TRUE(pair.received_after_close().empty());
  ZUL_clear_request(&request);
}

}  // namespace
}  // namespace zul::test
