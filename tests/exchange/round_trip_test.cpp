// Round trips on loopback with the library on both ends: a client made by
// KT_connect sends with ZUL_send_n_recv, a server on a plain accepted
// socket answers with ZUL_recv_request and ZUL_send_response.
#include <gtest/gtest.h>
#include <zul.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "container/fields.h"
#include "package_bytes.h"
#include "platform/platform.h"
#include "support/records.h"
#include "support/test_support.h"

namespace zul::test {
namespace {

// What one side saw of a received slot.
struct Seen {
  std::string type;
  Bytes data;
  std::string file_name;
  Bytes file;
};

// Copies everything out of the slots, so the result stays usable after ZUL_clear_request or
// ZUL_clear_response. A slot with no data gives empty data, and a slot with no file name gives an
// empty file.
std::vector<Seen> seen(const ZUL_object_storage* slots, int32_t count) {
  std::vector<Seen> out;
  for (int32_t i = 0; i < count; ++i) {
    Seen s;
    s.type.assign(slots[i].header.type, 4);
    if (slots[i].data != nullptr) s.data.assign(slots[i].data, slots[i].data + slots[i].data_len);
    s.file_name = utf8_name(slots[i].file_name);
    if (!s.file_name.empty()) s.file = read_file(s.file_name);
    out.push_back(std::move(s));
  }
  return out;
}

// Fills type and content but leaves the packed block alone, so the send has to do the packing. The
// heap copy now belongs to the slot; the tests leave its release to the clear calls.
void attach_data(ZUL_object_storage& s, const char* type, const Bytes& content) {
  std::memcpy(s.header.type, type, 4);
  s.data = heap_copy(content);
  s.data_len = uint32_t(content.size());
}
void attach_packed(ZUL_object_storage& s, const Bytes& object) {
  s.packed = heap_copy(object);
  s.packed_len = uint32_t(object.size());
}
void attach_file(ZUL_object_storage& s, const std::string& name, const Bytes& object) {
  write_file(name, object);
  platform::copy_u16(platform::u16(s.file_name), 256, platform::to_utf16(name));
}

// The server end: one request, one response.
struct Server {
  // The tests take the port from here and connect right after start(); a connection made before
  // the thread reaches accept_one waits in the listen queue.
  Listener listener;
  std::function<void(ZUL_response&)> build;  // fills the response
  // The value -99 marks a step that never ran, as distinct from 0 for success or -1 for a refusal.
  // The thread writes these results and the fields below, so a test may read them only after
  // joining the thread.
  int recv_result = -99;
  int send_result = -99;
  Entries request_params;
  std::vector<Seen> request_objects;
  std::thread thread;

  // Set build before calling this, because the thread reads it without a lock. The request's
  // params and objects are copied out before ZUL_clear_request, since the test looks at them long
  // after the request is gone.
  void start() {
    thread = std::thread([this] {
      int fd = listener.accept_one();
      if (fd < 0) return;
      KT_conn conn{nullptr, nullptr, fd, {}, 0, ZUL_ROAD_NONE};
      ZUL_request request;
      recv_result = ZUL_recv_request(&conn, &request, nullptr);
      request_params = entries_of(request.params);
      request_objects = seen(request.objects, request.object_count);
      ZUL_clear_request(&request);
      ZUL_response response;
      ZUL_init_response_for_sending(&response, "done");
      if (build) build(response);
      send_result = ZUL_send_response(&conn, &response);
      ZUL_clear_response(&response);
      KT_close(&conn);
    });
  }
  ~Server() {
    // A failed ASSERT leaves the test early with the thread still running, and destroying a
    // joinable std::thread ends the process. A Client declared after the Server is destroyed
    // first, which closes the connection and lets a server blocked in a read finish.
    if (thread.joinable()) thread.join();
  }
};

struct Client {
  KT_conn conn{};
  // KT_connect gives 1 for success, unlike the ZUL calls, which give 0. EXPECT is used because
  // gtest's ASSERT macros return from the function and cannot be used in a constructor.
  explicit Client(uint16_t port) { EXPECT_EQ(KT_connect(u"127.0.0.1", port, &conn, 5, 0, 0), 1); }
  ~Client() { KT_close(&conn); }
};

class RoundTrip : public testing::Test {
 protected:
  void SetUp() override { ZUL_initialize(); }
  TempDir dir;
};

TEST_F(RoundTrip, CommandOnly) {
  Server server;
  // The value holds an equals sign itself, so the text "Note=a=b" must be split at the first one
  // only to come back as "a=b".
  server.build = [](ZUL_response& r) { ZUL_set_param(&r.params, "Note", "a=b"); };
  server.start();
  Client client(server.listener.port);
  ZUL_request request;
  ZUL_init_request_for_sending(&request, "ping", "2.0");
  ZUL_set_param(&request.params, "Asked", "x y z");
  // Taken before the send, so it is the test's own record of what went in, for comparison with
  // what the server parsed.
  const Entries sent = entries_of(request.params);
  ZUL_response response;
  ASSERT_EQ(ZUL_send_n_recv(&client.conn, &request, &response), 0);
  server.thread.join();
  EXPECT_EQ(server.recv_result, 0);
  EXPECT_EQ(server.send_result, 0);
  EXPECT_EQ(server.request_params, sent);
  // The params travel as an object of their own, so a request with no attached slots still arrives
  // with one object.
  ASSERT_EQ(server.request_objects.size(), 1u);
  EXPECT_EQ(server.request_objects[0].type, "ZULC");

  EXPECT_EQ(entries_of(response.params), (Entries{{"Protocol", "2.0"},
                                               {"Response", "done"},
                                               {"Firmware", "02050000"},
                                               {"SerialNumber", "HTQ0011234567890"},
                                               {"Persistent", "false"},
                                               {"AcceptDelta", "1"},
                                               {"Uid", "857285996F"},
                                               {"Note", "a=b"}}));
  // The same values must also be reachable through the record's named fields, besides the list of
  // entries.
  EXPECT_STREQ(response.params.protocol, "2.0");
  EXPECT_STREQ(response.params.firmware, "02050000");
  ASSERT_EQ(response.object_count, 1);
  EXPECT_EQ(std::string(response.objects[0].header.type, 4), "ZULR");
  EXPECT_EQ(std::string(response.objects[0].header.package_version, 8), "02050000");
  // Command and response objects stay in memory; an exchange with nothing attached leaves no
  // object file behind.
  EXPECT_TRUE(list_files("obj_").empty());
  ZUL_clear_request(&request);
  ZUL_clear_response(&response);
}

Bytes unpack_file(const std::string& name) {
  std::string out_name = name + ".out";
  // The content goes to a second file whose name has a dot in it. The count at the end of
  // AttachedObjectsBothWays relies on that dot to tell unpacked files from received ones.
  EXPECT_EQ(ZUL_unpack_obj_fnfn(platform::to_utf16(name).c_str(),
                                platform::to_utf16(out_name).c_str(), 0, nullptr),
            0);
  return read_file(out_name);
}

TEST_F(RoundTrip, AttachedObjectsBothWays) {
  const Bytes dfsa = pattern_bytes(5000, 1);
  const Bytes qaps = pattern_bytes(700, 2);
  const Bytes neta = pattern_bytes(40000, 3);
  const Bytes random = pattern_bytes(3000, 4);
  const Bytes text(200000, 'z');
  const Bytes big = pattern_bytes(1 << 20, 5);
  const Bytes small_back = pattern_bytes(90, 6);
  const Bytes qaps_object = packed_object("QAPS", qaps);
  const Bytes neta_object = packed_object("NETA", neta);
  const Bytes jobq_object = compressed_object("JOBQ", random);
  const Bytes dfsb_object = compressed_object("DFSB", text);
  const Bytes mota_object = packed_object("MOTA", big);

  Server server;
  // This runs on the server's thread and captures by reference. It is sound because the captured
  // blocks are declared before the server, whose destructor joins the thread before they go.
  server.build = [&](ZUL_response& r) {
    r.objects = new_slots(3);
    r.object_count = 3;
    attach_data(r.objects[0], "QAPS", small_back);
    attach_file(r.objects[1], "mota.bin", mota_object);
    attach_data(r.objects[2], "SRVI", qaps);
  };
  server.start();
  Client client(server.listener.port);
  ZUL_request request;
  ZUL_init_request_for_sending(&request, "fetch", "2.0");
  request.objects = new_slots(5);
  request.object_count = 5;
  attach_data(request.objects[0], "DFSA", dfsa);
  attach_packed(request.objects[1], qaps_object);
  attach_file(request.objects[2], "neta.bin", neta_object);
  attach_packed(request.objects[3], jobq_object);
  attach_packed(request.objects[4], dfsb_object);
  ZUL_response response;
  ASSERT_EQ(ZUL_send_n_recv(&client.conn, &request, &response), 0);
  server.thread.join();
  ASSERT_EQ(server.recv_result, 0);
  ASSERT_EQ(server.send_result, 0);

  // The server's view of the request.
  const auto& in = server.request_objects;
  // Five attached slots arrive as six, because the command object takes slot 0 and moves the rest
  // up by one. So objects[2] of the request is in[3] here, and its file name starts with "obj_3_".
  ASSERT_EQ(in.size(), 6u);
  EXPECT_EQ(in[0].type, "ZULC");
  EXPECT_EQ(in[1].type, "DFSA");
  EXPECT_EQ(in[1].file_name.rfind("obj_1_", 0), 0u);
  // The slot was given data only; the send left the packed object in it. Comparing against that
  // block shows the bytes arrived unchanged, and it is why the request must not be cleared
  // earlier.
  EXPECT_EQ(in[1].file, Bytes(request.objects[0].packed,
                              request.objects[0].packed + request.objects[0].packed_len));
  // Only the first 700 bytes are compared, so bytes that follow the content in the received block
  // do not matter. The 3000 and 90 byte checks below work the same way.
  EXPECT_EQ(Bytes(in[2].data.begin(), in[2].data.begin() + 700), qaps);
  EXPECT_TRUE(in[2].file_name.empty());
  EXPECT_EQ(in[3].file_name.rfind("obj_3_", 0), 0u);
  EXPECT_EQ(in[3].file, neta_object);
  EXPECT_EQ(Bytes(in[4].data.begin(), in[4].data.begin() + 3000), random);
  EXPECT_EQ(in[5].file_name.rfind("obj_5_", 0), 0u);
  EXPECT_EQ(in[5].file, dfsb_object);
  EXPECT_EQ(unpack_file(in[5].file_name), text);
  EXPECT_EQ(unpack_file(in[1].file_name), dfsa);

  // The client's view of the response.
  const auto back = seen(response.objects, response.object_count);
  ASSERT_EQ(back.size(), 4u);
  EXPECT_EQ(back[0].type, "ZULR");
  EXPECT_EQ(ZUL_get_param(&response.params, "Response"), std::string("done"));
  EXPECT_EQ(Bytes(back[1].data.begin(), back[1].data.begin() + 90), small_back);
  EXPECT_EQ(back[2].file_name.rfind("obj_2_", 0), 0u);
  EXPECT_EQ(back[2].file, mota_object);
  Bytes big_back = unpack_file(back[2].file_name);
  EXPECT_TRUE(Bytes(big_back.begin(), big_back.begin() + long(big.size())) == big);
  EXPECT_EQ(back[3].file_name.rfind("obj_3_", 0), 0u);  // SRVI is never held in memory
  // Three object files from the server, two from the client; all stay.
  auto object_files = [] {
    size_t n = 0;
    // Both ends run in this process and share the directory. The three unpack_file calls added
    // names with a dot, so those are left out: in[1], in[3] and in[5] plus back[2] and back[3]
    // make five.
    for (const auto& name : list_files("obj_")) n += name.find('.') == std::string::npos;
    return n;
  };
  EXPECT_EQ(object_files(), 5u);
  ZUL_clear_request(&request);
  ZUL_clear_response(&response);
  // Clearing a record releases its memory but leaves its files on disk, so removing them is up to
  // the caller.
  EXPECT_EQ(object_files(), 5u);
}

// A raw client sending HEAD in front of a valid request package.
struct RawRequest {
  const char* name;
  std::string head;
  int result;
};

TEST_F(RoundTrip, ServerAcceptsOnlyPostToMuvupdate) {
  // One valid package follows each head, so a refusal can come only from the head.
  Bytes body = package({command_object("ZULC", "Protocol=2.0|Command=x\r\n\r\n")});
  std::string length = std::to_string(body.size());
  // The absolute form case has no Content-Length and must still give 0, so the receive cannot
  // depend on that field. The over-long case has a valid request line, which leaves the 3000 byte
  // field as the reason for its -5.
  const RawRequest cases[] = {
      {"origin form",
       "POST /muvupdate HTTP/1.1\r\nHost: h\r\nContent-Length: " + length + "\r\n\r\n", 0},
      {"absolute form", "POST http://h:80/muvupdate HTTP/1.1\r\nHost: h\r\n\r\n", 0},
      {"response head", "HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\n\r\n", -5},
      {"GET", "GET /muvupdate HTTP/1.1\r\n\r\n", -5},
      {"other path", "POST /other HTTP/1.1\r\n\r\n", -5},
      {"over-long head", "POST /muvupdate HTTP/1.1\r\nX: " + std::string(3000, 'a') + "\r\n\r\n",
       -5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Listener listener;
    int raw = connect_loopback(listener.port);
    // This ASSERT comes before the thread is started; from there to the join only EXPECT is used,
    // because an early return would destroy a running thread.
    ASSERT_GE(raw, 0);
    std::thread writer([&] {
      Bytes all = concat({to_bytes(c.head), body});
      for (size_t done = 0; done < all.size();) {
        // A send may take fewer bytes than offered, so the loop advances by what was taken and
        // stops on an error.
        const long n = send_some(raw, all.data() + done, all.size() - done);
        if (n <= 0) break;
        done += size_t(n);
      }
      platform::sock_shutdown(raw, false);
    });
    int fd = listener.accept_one();
    KT_conn conn{nullptr, nullptr, fd, {}, 0, ZUL_ROAD_NONE};
    ZUL_request request;
    EXPECT_EQ(ZUL_recv_request(&conn, &request, nullptr), c.result);
    if (c.result == 0) {
      EXPECT_STREQ(request.params.command, "x");
      EXPECT_EQ(request.object_count, 1);
    } else {
      // A refused request still leaves an empty record, which is what lets ZUL_clear_request run
      // below for either result.
      EXPECT_EQ(request.params.count, 0);
      EXPECT_EQ(request.objects, nullptr);
    }
    ZUL_clear_request(&request);
    // The writer uses the raw socket, so it has to end before that socket is closed.
    writer.join();
    KT_close(&conn);
    close_socket(raw);
  }
}

TEST_F(RoundTrip, ReceiveArguments) {
  ZUL_request request;
  ZUL_response response;
  KT_conn empty{nullptr, nullptr, -1, {}, 0, ZUL_ROAD_NONE};
  // A record that is refused is not touched.
  std::memset(&request, 0x5A, sizeof request);
  EXPECT_EQ(ZUL_recv_request(&empty, &request, nullptr), -1);
  EXPECT_EQ(request.object_count, 0x5A5A5A5A);
  EXPECT_EQ(ZUL_recv_request(nullptr, &request, nullptr), -1);
  EXPECT_EQ(ZUL_recv_response(&empty, &response, nullptr), -1);
  Listener listener;
  int raw = connect_loopback(listener.port);
  // With a real connection, the null record is the only thing left to refuse.
  KT_conn conn{nullptr, nullptr, listener.accept_one(), {}, 0, ZUL_ROAD_NONE};
  EXPECT_EQ(ZUL_recv_request(&conn, nullptr, nullptr), -1);
  EXPECT_EQ(ZUL_recv_response(&conn, nullptr, nullptr), -1);
  // The record still holds the 0x5A pattern, which would pass for pointers and counts in the calls
  // below.
  ZUL_init_request(&request);
  EXPECT_EQ(ZUL_send_n_recv(nullptr, &request, &response), -1);
  EXPECT_EQ(ZUL_send_n_recv(&conn, nullptr, &response), -1);
  EXPECT_EQ(ZUL_send_n_recv(&conn, &request, nullptr), -1);
  // A send that fails reads nothing: the slot's file is missing.
  ZUL_init_request_for_sending(&request, "x", "2.0");
  request.objects = new_slots(1);
  request.object_count = 1;
  platform::copy_u16(platform::u16(request.objects[0].file_name), 256, u"missing");
  ZUL_init_response(&response);
  // Nobody answers on the raw socket, so a call that went on to read after the failed send would
  // be left waiting.
  EXPECT_EQ(ZUL_send_n_recv(&conn, &request, &response), -1);
  ZUL_clear_request(&request);
  KT_close(&conn);
  close_socket(raw);
}

}  // namespace
}  // namespace zul::test
