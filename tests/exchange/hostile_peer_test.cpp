// A hostile server on loopback: whatever it answers, the client gets the
// specified result, an empty response record and no leak.
#include <gtest/gtest.h>
#include <zul.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "container/fields.h"
#include "package_bytes.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace zul::test {
namespace {

// Reads the client's request, answers with ANSWER and closes its side.
// The answer goes out in PIECE bytes at a time with PAUSE between them;
// with HOLD set, the server keeps the connection open after the answer
// until HOLD is cleared (ten seconds at most).
struct RawServer {
  Listener listener;
  Bytes answer;
  size_t piece = SIZE_MAX;
  std::chrono::milliseconds pause{0};
  std::atomic<bool> hold{false};
  std::thread thread;
  void start() {
    thread = std::thread([this] {
      int fd = listener.accept_one();
      if (fd < 0) return;
      HttpMessage request;
      if (read_http_message(fd, request)) {
        size_t done = 0;
        while (done < answer.size()) {
          if (done != 0) std::this_thread::sleep_for(pause);
          const size_t want = std::min(piece, answer.size() - done);
          const long n = send_some(fd, answer.data() + done, want);
          if (n <= 0) break;
          done += size_t(n);
        }
      }
      for (int i = 0; i < 1000 && hold; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      platform::sock_shutdown(fd, false);
      read_until_closed(fd, 10000);
      close_socket(fd);
    });
  }
  ~RawServer() {
    if (thread.joinable()) thread.join();
  }
};

Bytes http_ok(const Bytes& body) {
  return concat(
      {to_bytes("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"),
       body});
}

// Runs one exchange against SERVER, started here; gives the result, and
// checks that a failed exchange leaves the response empty.
int exchange_with(RawServer& server, Bytes* after = nullptr) {
  server.start();
  KT_conn conn{};
  EXPECT_EQ(KT_connect(u"127.0.0.1", server.listener.port, &conn, 5, 0, 0), 1);
  ZUL_request request;
  ZUL_init_request_for_sending(&request, "get", "2.0");
  ZUL_response response;
  int result = ZUL_send_n_recv(&conn, &request, &response);
  if (result != 0) {
    EXPECT_EQ(response.params.count, 0);
    EXPECT_EQ(response.objects, nullptr);
    EXPECT_EQ(response.object_count, 0);
  }
  if (after != nullptr) {
    uint8_t buf[64];
    int n = KT_read(&conn, buf, sizeof buf);
    after->assign(buf, buf + (n > 0 ? n : 0));
  }
  ZUL_clear_request(&request);
  ZUL_clear_response(&response);
  KT_close(&conn);
  return result;
}

int exchange_with(const Bytes& answer, Bytes* after = nullptr) {
  RawServer server;
  server.answer = answer;
  return exchange_with(server, after);
}

class HostilePeer : public testing::Test {
 protected:
  void SetUp() override { ZUL_initialize(); }
  TempDir dir;
  Bytes command = command_object("ZULR", "Protocol=2.0|Response=ok\r\n\r\n");
  Bytes file_object = stored_object("DFSA", pattern_bytes(40000, 1));
  Bytes small_object = packed_object("QAPS", pattern_bytes(100, 2));
  Bytes good = package({command, file_object, small_object});
};

TEST_F(HostilePeer, WellFormedAnswerAndTheBytesAfterIt) {
  Bytes after;
  EXPECT_EQ(exchange_with(concat({http_ok(good), to_bytes("EXTRA")}), &after), 0);
  EXPECT_EQ(after, to_bytes("EXTRA"));
}

struct Row {
  std::string name;
  Bytes answer;
  int result;
};

TEST_F(HostilePeer, EachAnswerGetsItsResult) {
  std::vector<Row> rows;
  rows.push_back({"404", to_bytes("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"), -5});
  rows.push_back({"500 with a package",
                  concat({to_bytes("HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n"), good}), -5});
  rows.push_back(
      {"request head", concat({to_bytes("POST /muvupdate HTTP/1.1\r\n\r\n"), good}), -5});
  rows.push_back({"nothing", {}, -5});
  {
    Bytes b = good;
    b[20] ^= 0x40;
    rows.push_back({"package checksum", http_ok(b), -5});
  }
  {
    Bytes b = good;
    b[64 + command.size() + 50] ^= 1;
    rows.push_back({"object checksum", http_ok(b), -5});
  }
  {
    Bytes b = good;
    put_le32(b, pkg::kObjectCount, 0x7FFFFFFF);
    reseal_package(b);
    rows.push_back({"huge object count", http_ok(b), -5});
  }
  {
    Bytes b = good;
    put_le32(b, pkg::kObjectCount, 0);
    reseal_package(b);
    rows.push_back({"no objects announced", http_ok(b), -5});
  }
  {
    Bytes b = good;
    put_le32(b, 64 + command.size() + obj::kPayloadLen, 0xFFFFFF00u);
    reseal_object(b, 64 + command.size());
    rows.push_back({"huge payload_len", http_ok(b), -5});
  }
  rows.push_back({"two response commands", http_ok(package({command, command})), -100});
  rows.push_back({"no command", http_ok(package({file_object})), -100});
  rows.push_back(
      {"request command", http_ok(package({command_object("ZULC", "A=1\r\n\r\n")})), -100});
  rows.push_back(
      {"both commands", http_ok(package({command, command_object("ZULC", "A=1\r\n\r\n")})), -100});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(exchange_with(row.answer), row.result);
  }
}

TEST_F(HostilePeer, UnknownTypeIsReportedEscaped) {
  Bytes evil = stored_object("\x1b[2J", pattern_bytes(10, 1));
  testing::internal::CaptureStderr();
  int result = exchange_with(http_ok(package({command, evil})));
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, -100);
  EXPECT_EQ(out, "Unknown object type received \\x1B[2Jtest object\n");
}

TEST_F(HostilePeer, ObjectFilesStayAfterAFailedReceive) {
  EXPECT_EQ(exchange_with(http_ok(package({file_object, file_object}))), -100);
  auto files = list_files("obj_");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(read_file(files[0]), file_object);
}

TEST_F(HostilePeer, CutAtEveryPieceBoundary) {
  Bytes stream = http_ok(good);
  const size_t head = stream.size() - good.size();
  const size_t second = head + 64 + command.size();
  const size_t third = second + file_object.size();
  const size_t cuts[] = {0,
                         10,
                         head,
                         head + 30,
                         head + 64,
                         head + 64 + 128,
                         head + 64 + 130,
                         second,
                         second + 128,
                         second + 128 + 16384,
                         second + 128 + 20000,
                         third,
                         third + 128,
                         stream.size() - 1};
  for (size_t cut : cuts) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(exchange_with(Bytes(stream.begin(), stream.begin() + long(cut))), -5);
  }
  EXPECT_EQ(exchange_with(stream), 0);
}

// Received blocks are written to the object file in runs, not one by one:
// however the bytes come (at once, or in pieces that end inside blocks,
// with pauses that make the client wait), the file holds the object.
TEST_F(HostilePeer, LargeObjectArrivesWholeHoweverItComes) {
  const Bytes big = stored_object("DFSA", pattern_bytes(1100000, 3));
  struct Pace {
    size_t piece;
    int pause_ms;
  };
  for (const Pace pace : {Pace{SIZE_MAX, 0}, Pace{7001, 1}, Pace{300000, 20}}) {
    SCOPED_TRACE(pace.piece);
    TempDir here;
    RawServer server;
    server.answer = http_ok(package({command, big, small_object}));
    server.piece = pace.piece;
    server.pause = std::chrono::milliseconds(pace.pause_ms);
    ASSERT_EQ(exchange_with(server), 0);
    const auto files = list_files("obj_");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(read_file(files[0]), big);
  }
}

// A server that stops sending in mid-object: while it is silent the object
// file already holds every whole 16384-byte block that arrived; once the
// stream ends, at once or after the silence, the file keeps exactly those.
TEST_F(HostilePeer, CutObjectKeepsItsWholeBlocks) {
  const Bytes big = stored_object("DFSA", pattern_bytes(1100000, 4));
  const Bytes stream = http_ok(package({command, big}));
  const size_t object_at = stream.size() - big.size();
  const size_t blocks = 20;  // past the first run of blocks written together
  const Bytes kept(big.begin(), big.begin() + long(128 + blocks * 16384));
  for (const bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent, then closed" : "closed at once");
    TempDir here;
    RawServer server;
    server.answer = Bytes(stream.begin(), stream.begin() + long(object_at + kept.size() + 5000));
    server.hold = silent;
    std::atomic<int> result{1};
    std::thread client([&] { result = exchange_with(server); });
    if (silent) {
      Bytes seen;
      for (int i = 0; i < 500 && seen != kept; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const auto files = list_files("obj_");
        if (files.size() == 1) seen = read_file(files[0]);
      }
      EXPECT_EQ(seen.size(), kept.size());
      EXPECT_TRUE(seen == kept);
      EXPECT_EQ(result, 1);  // still waiting for the rest
      server.hold = false;
    }
    client.join();
    EXPECT_EQ(result, -5);
    const auto files = list_files("obj_");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(read_file(files[0]).size(), kept.size());
    EXPECT_TRUE(read_file(files[0]) == kept);
  }
}

}  // namespace
}  // namespace zul::test
