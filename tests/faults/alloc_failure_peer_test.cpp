// Running out of memory at every allocation of a client's round trip on
// loopback and of a server's TLS accept.  Only the thread under test is
// refused memory; its peer runs on another thread with memory to spare and
// must cope with a client that gives up half-way.
#include <gtest/gtest.h>
#include <zul.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "container/fields.h"
#include "support/failing_alloc.h"
#include "fixtures.h"
#include "injection_driver.h"
#include "peers.h"
#include "platform/platform.h"
#include "support/records.h"
#include "support/test_support.h"

// OpenSSL's allocations on the thread under test are counted and refused
// too, so that the TLS accept meets every failure OpenSSL can report.
// Installed before OpenSSL allocates anything.
__attribute__((constructor(101))) static void count_openssl_allocations() {
  if (!zul::test::alloc::include_openssl())
    std::fputs("OpenSSL's allocations are not counted\n", stderr);
}

namespace zul::test {
namespace {

void set_name(ZUL_object_storage& slot, const std::string& name) {
  platform::copy_u16(platform::u16(slot.file_name), 256, platform::to_utf16(name));
}

// ---- the round trip ---------------------------------------------------------

// What the server saw of one connection.
struct Served {
  int recv = -99;
  int send = -99;
  Entries params;
  std::vector<std::string> types;
  std::vector<Bytes> data;
};

// One server thread for all runs: accepts, receives a request on a plain
// KT_conn, answers with a command, a small memory-held object and a
// file-backed object, and notes what it saw under the client's port.
class RoundTripServer {
 public:
  explicit RoundTripServer(const Bytes& qaps_content) : qaps_content_(qaps_content) {
    thread_ = std::thread([this] { loop(); });
  }
  ~RoundTripServer() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return listener_.port; }

  // What was served to the client on local port PORT; false after 20 s.
  bool wait_for(uint16_t port, Served& out) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::seconds(20), [&] { return served_.count(port) != 0; }))
      return false;
    out = served_[port];
    served_.erase(port);
    return true;
  }

 private:
  void loop() {
    while (!stop_) {
      const int fd = listener_.accept_one(50);
      if (fd < 0) continue;
      // A client that stops half-way must not hold the loop for long.
      platform::sock_set_timeouts(fd, std::chrono::seconds(10));
      const uint16_t port = peer_port(fd);
      Served s = serve(fd);
      std::lock_guard<std::mutex> lock(mutex_);
      served_[port] = std::move(s);
      cv_.notify_all();
    }
  }

  Served serve(int fd) {
    Served s;
    KT_conn conn{nullptr, nullptr, fd, {}, 0, ZUL_ROAD_NONE};
    ZUL_request request;
    s.recv = ZUL_recv_request(&conn, &request, nullptr);
    s.params = entries_of(request.params);
    for (int32_t i = 0; i < request.object_count; ++i) {
      const ZUL_object_storage& slot = request.objects[i];
      s.types.emplace_back(slot.header.type, 4);
      s.data.emplace_back(slot.data, slot.data + slot.data_len);
      if (slot.file_name[0] != 0) ZUL_delete_file(slot.file_name);
    }
    ZUL_clear_request(&request);

    ZUL_response response;
    ZUL_init_response_for_sending(&response, "served");
    ZUL_set_param(&response.params, "Note", "x=y");
    response.objects = new_slots(2);
    response.object_count = 2;
    std::memcpy(response.objects[0].header.type, "QAPS", 4);
    response.objects[0].data = heap_copy(qaps_content_);
    response.objects[0].data_len = uint32_t(qaps_content_.size());
    set_name(response.objects[1], "served-object-file.obj");
    s.send = ZUL_send_response(&conn, &response);
    ZUL_clear_response(&response);
    KT_close(&conn);
    return s;
  }

  Bytes qaps_content_;
  Listener listener_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<uint16_t, Served> served_;
  std::thread thread_;
};

// The client: KT_connect and ZUL_send_n_recv with a request carrying an
// object to be packed, one from a file and one already packed.
class RoundTrip : public Scenario {
 public:
  RoundTrip()
      : jobq_(text_bytes(3000, 31)),
        attached_(pattern_bytes(2000, 32)),
        qaps_(pattern_bytes(500, 33)),
        answer_qaps_(pattern_bytes(800, 34)),
        served_file_(enciphered_object("DFSA", pattern_bytes(40000, 35))),
        server_(answer_qaps_) {
    write_file("attached-object-file.obj", enciphered_object("QAPS", attached_));
    write_file("served-object-file.obj", served_file_);
    qaps_object_ = enciphered_object("QAPS", qaps_);
    ZUL_request probe;
    ZUL_init_request_for_sending(&probe, "fetch", "2.0");
    ZUL_set_param(&probe.params, "Asked", "a=b");
    request_entries_ = entries_of(probe.params);
    ZUL_clear_request(&probe);
    // The objects of the answer as they travel, time fields aside.
    response_entries_ = {{"Protocol", "2.0"},      {"Response", "served"},
                         {"Firmware", "02050000"}, {"SerialNumber", "HTQ0011234567890"},
                         {"Persistent", "false"},  {"AcceptDelta", "1"},
                         {"Uid", "857285996F"},    {"Note", "x=y"}};
    travelled_ = {timeless_object(command_object("ZULR", response_entries_)),
                  timeless_object(enciphered_object("QAPS", answer_qaps_)),
                  timeless_object(served_file_)};
  }

  void prepare() override {
    ZUL_init_request_for_sending(&request_, "fetch", "2.0");
    ZUL_set_param(&request_.params, "Asked", "a=b");
    request_.objects = new_slots(3);
    request_.object_count = 3;
    std::memcpy(request_.objects[0].header.type, "JOBQ", 4);
    request_.objects[0].data = heap_copy(jobq_);
    request_.objects[0].data_len = uint32_t(jobq_.size());
    set_name(request_.objects[1], "attached-object-file.obj");
    request_.objects[2].packed = heap_copy(qaps_object_);
    request_.objects[2].packed_len = uint32_t(qaps_object_.size());
    // Left alone when the send fails; emptied by the receive otherwise.
    ZUL_init_response(&response_);
    std::memset(&conn_, 0x5A, sizeof conn_);
    connected_ = -99;
    result_ = -99;
  }

  void act() override {
    guarded("KT_connect",
            [&] { connected_ = KT_connect(u"127.0.0.1", server_.port(), &conn_, 5, 0, 0); });
    if (connected_ == 1)
      guarded("ZUL_send_n_recv", [&] { result_ = ZUL_send_n_recv(&conn_, &request_, &response_); });
  }

  static bool empty_response(const ZUL_response& r) {
    return r.params.count == 0 && r.params.keys == nullptr && r.params.values == nullptr &&
           r.params.command == nullptr && r.objects == nullptr && r.object_count == 0 &&
           r.owned_buffer == nullptr;
  }

  void judge(const Injection& run) override {
    if (run.escaped != nullptr) {
      KT_close(&conn_);
      ZUL_clear_request(&request_);
      remove_files("obj_");
      return;
    }
    if (connected_ != 1) {
      EXPECT_TRUE(run.refused);
      EXPECT_EQ(connected_, -1);
      EXPECT_EQ(conn_.sock, -1);
      EXPECT_EQ(conn_.tls_connection, nullptr);
      EXPECT_EQ(conn_.tls_context, nullptr);
      EXPECT_EQ(conn_.road, ZUL_ROAD_NONE);
      ZUL_clear_request(&request_);
      EXPECT_TRUE(list_files("obj_").empty());
      return;
    }
    const uint16_t port = local_port(conn_.sock);
    KT_close(&conn_);
    Served served;
    ASSERT_TRUE(server_.wait_for(port, served)) << "the server never finished the connection";

    // Whatever went wrong, every object file holds the start of an object
    // as it travelled, under the index of that object.
    for (const std::string& name : list_files("obj_")) {
      const size_t index = size_t(std::atoi(name.c_str() + 4));
      ASSERT_LT(index, travelled_.size()) << name;
      EXPECT_TRUE(is_prefix(timeless_object(read_file(name)), travelled_[index]))
          << name << " is not what object " << index << " was";
    }

    if (result_ == 0) {
      EXPECT_EQ(served.recv, 0);
      EXPECT_EQ(served.send, 0);
      check_answer(run);
    } else {
      EXPECT_TRUE(run.refused) << "result " << result_;
      EXPECT_TRUE(result_ == -1 || result_ == -5) << result_;
      EXPECT_TRUE(empty_response(response_)) << "a failed receive left the response filled";
      EXPECT_TRUE(served.recv == 0 || served.recv == -5) << served.recv;
      EXPECT_TRUE(served.send == 0 || served.send == -1) << served.send;
    }
    if (served.recv == 0) {
      EXPECT_EQ(served.params, request_entries_);
      EXPECT_EQ(served.types, (std::vector<std::string>{"ZULC", "JOBQ", "QAPS", "QAPS"}));
      if (served.data.size() == 4) {
        EXPECT_TRUE(is_prefix(jobq_, served.data[1]));
        EXPECT_TRUE(is_prefix(attached_, served.data[2]));
        EXPECT_TRUE(is_prefix(qaps_, served.data[3]));
      }
    }
    ZUL_clear_request(&request_);
    ZUL_clear_response(&response_);
    remove_files("obj_");
  }

  // A complete answer; or, where an unpack in memory was refused, the
  // object kept as a file instead (a command object that could not be
  // unpacked leaves the record without entries and objects).
  void check_answer(const Injection& run) {
    if (empty_response(response_)) {
      EXPECT_TRUE(run.refused) << "a clean round trip gave an empty response";
      return;
    }
    EXPECT_EQ(entries_of(response_.params), response_entries_);
    ASSERT_EQ(response_.object_count, 3);
    const char* types[] = {"ZULR", "QAPS", "DFSA"};
    for (int i = 0; i < 3; ++i) {
      const ZUL_object_storage& slot = response_.objects[i];
      EXPECT_EQ(std::string(slot.header.type, 4), types[i]);
      const std::string file = utf8(platform::u16(slot.file_name));
      if (i == 2) {
        EXPECT_EQ(slot.data, nullptr);
        EXPECT_EQ(read_file(file), served_file_);
        continue;
      }
      if (slot.data == nullptr) {
        EXPECT_TRUE(run.refused) << types[i] << " was not unpacked in a clean run";
        EXPECT_EQ(timeless_object(read_file(file)), travelled_[i]);
        continue;
      }
      EXPECT_TRUE(file.empty());
      if (i == 1) {
        EXPECT_TRUE(is_prefix(answer_qaps_, Bytes(slot.data, slot.data + slot.data_len)));
      }
    }
  }

 private:
  TempDir dir_;
  Bytes jobq_, attached_, qaps_, answer_qaps_, served_file_, qaps_object_;
  Entries request_entries_, response_entries_;
  std::vector<Bytes> travelled_;
  RoundTripServer server_;
  ZUL_request request_{};
  ZUL_response response_{};
  KT_conn conn_{};
  int connected_ = 0, result_ = 0;
};

TEST(AllocationFailure, RoundTripOnLoopback) {
  ZUL_initialize();
  RoundTrip s;
  exercise("round trip", s);
}

// ---- the server's side of the round trip ------------------------------------------

// Subsequence test: every entry of PART appears in WHOLE, in order.
bool is_subsequence(const Entries& part, const Entries& whole) {
  size_t j = 0;
  for (const auto& e : whole)
    if (j < part.size() && part[j] == e) ++j;
  return j == part.size();
}

// Now the server is the thread refused memory: it receives a request on a
// plain KT_conn, builds its answer and sends it, while a client on another
// thread makes a full round trip with ZUL_send_n_recv.
class ServerSide : public Scenario {
 public:
  ServerSide() : answer_(pattern_bytes(700, 61)), request_data_(pattern_bytes(1500, 62)) {
    ZUL_response probe;
    ZUL_init_response_for_sending(&probe, "served");
    ZUL_set_param(&probe.params, "Note", "x=y");
    answer_entries_ = entries_of(probe.params);
    ZUL_clear_response(&probe);
    ZUL_request request;
    ZUL_init_request_for_sending(&request, "fetch", "2.0");
    request_entries_ = entries_of(request.params);
    ZUL_clear_request(&request);
  }
  ~ServerSide() override { join(); }

  void prepare() override {
    client_result_ = -99;
    client_entries_.clear();
    client_objects_ = -1;
    client_ = std::thread([this] {
      KT_conn conn;
      if (KT_connect(u"127.0.0.1", listener_.port, &conn, 5, 0, 0) != 1) return;
      ZUL_request request;
      ZUL_init_request_for_sending(&request, "fetch", "2.0");
      request.objects = new_slots(1);
      request.object_count = 1;
      std::memcpy(request.objects[0].header.type, "QAPS", 4);
      request.objects[0].data = heap_copy(request_data_);
      request.objects[0].data_len = uint32_t(request_data_.size());
      ZUL_response response;
      client_result_ = ZUL_send_n_recv(&conn, &request, &response);
      if (client_result_ == 0) {
        client_entries_ = entries_of(response.params);
        client_objects_ = response.object_count;
        if (response.object_count == 2 && response.objects[1].data != nullptr)
          client_answer_.assign(response.objects[1].data,
                                response.objects[1].data + response.objects[1].data_len);
      }
      ZUL_clear_request(&request);
      ZUL_clear_response(&response);
      KT_close(&conn);
    });
    const int fd = listener_.accept_one(10000);
    conn_ = KT_conn{nullptr, nullptr, fd, {}, 0, ZUL_ROAD_NONE};
    // The answer's object array is the caller's, made before the window.
    slots_ = new_slots(1);
    std::memcpy(slots_[0].header.type, "QAPS", 4);
    slots_[0].data = heap_copy(answer_);
    slots_[0].data_len = uint32_t(answer_.size());
    recv_ = send_ = -99;
  }

  void act() override {
    guarded("ZUL_recv_request", [&] { recv_ = ZUL_recv_request(&conn_, &request_, nullptr); });
    guarded("ZUL_init_response_for_sending",
            [&] { ZUL_init_response_for_sending(&response_, "served"); });
    guarded("ZUL_set_param", [&] { ZUL_set_param(&response_.params, "Note", "x=y"); });
    response_.objects = slots_;
    response_.object_count = 1;
    guarded("ZUL_send_response", [&] { send_ = ZUL_send_response(&conn_, &response_); });
  }

  void judge(const Injection& run) override {
    const Entries received = entries_of(request_.params);
    const Entries answered = entries_of(response_.params);
    const int32_t request_objects = request_.object_count;
    ZUL_clear_request(&request_);
    ZUL_clear_response(&response_);
    KT_close(&conn_);
    join();
    if (run.escaped != nullptr) return;

    // The request: whole, or (when the command object could not be unpacked
    // in memory) without entries and objects; or a failure with the record
    // empty.
    if (recv_ == 0) {
      if (received.empty()) {
        EXPECT_TRUE(run.refused);
        EXPECT_EQ(request_objects, 0);
      } else {
        EXPECT_EQ(received, request_entries_);
        EXPECT_EQ(request_objects, 2);
      }
    } else {
      EXPECT_TRUE(run.refused);
      EXPECT_TRUE(recv_ == -1 || recv_ == -5) << recv_;
      EXPECT_TRUE(received.empty());
      EXPECT_EQ(request_objects, 0);
    }
    // Defaults that could not be added are left out, the others kept in
    // their order.
    if (run.refused) {
      EXPECT_TRUE(is_subsequence(answered, answer_entries_));
    } else {
      EXPECT_EQ(answered, answer_entries_);
    }
    // What the client got is what the server sent, or nothing usable.  A
    // server that answers without having read the request closes on unread
    // bytes, which resets the connection under the client.
    if (send_ == 0 && recv_ != 0) {
      EXPECT_TRUE(client_result_ == 0 || client_result_ == -1 || client_result_ == -5)
          << client_result_;
      if (client_result_ == 0) {
        EXPECT_EQ(client_entries_, answered);
      }
    } else if (send_ == 0) {
      EXPECT_EQ(client_result_, 0);
      EXPECT_EQ(client_entries_, answered);
      EXPECT_EQ(client_objects_, 2);
      EXPECT_TRUE(is_prefix(answer_, client_answer_));
    } else {
      EXPECT_TRUE(run.refused);
      EXPECT_EQ(send_, -1);
      EXPECT_TRUE(client_result_ == -5 || client_result_ == -1) << client_result_;
    }
    remove_files("obj_");
  }

 private:
  void join() {
    if (client_.joinable()) client_.join();
  }

  TempDir dir_;
  Bytes answer_, request_data_;
  Entries answer_entries_, request_entries_;
  Listener listener_;
  std::thread client_;
  int client_result_ = 0;
  Entries client_entries_;
  int32_t client_objects_ = -1;
  Bytes client_answer_;
  KT_conn conn_{};
  ZUL_object_storage* slots_ = nullptr;
  ZUL_request request_{};
  ZUL_response response_{};
  int recv_ = 0, send_ = 0;
};

TEST(AllocationFailure, RoundTripServerSide) {
  ZUL_initialize();
  ServerSide s;
  exercise("round trip, server side", s);
}

// ---- the TLS accept ------------------------------------------------------------

// KT_accept on this thread, a client with a trusted certificate on another.
// A refused allocation must give -1 with the record empty and the socket
// closed.  Without credential
// files in the working directory they are looked for in the program's
// directory (where there are none): -1 every time, but by another road.
class TlsAccept : public Scenario {
 public:
  explicit TlsAccept(bool credentials) : credentials_(credentials) {
    if (credentials_) tls_material().install_server_files();
  }
  ~TlsAccept() override { join(); }

  void prepare() override {
    client_ok_ = -1;
    client_ = std::thread([this] {
      const TlsMaterial& m = tls_material();
      TlsClient client(listener_.port, m.path("client.crt"), m.path("client.key"),
                       m.path("ca.crt"));
      client_ok_ = client.handshake() ? 1 : 0;
      if (client_ok_ == 1) client.shutdown();
      KT_thread_cleanup();
    });
    fd_ = listener_.accept_one(10000);
    std::memset(&conn_, 0x5A, sizeof conn_);
    result_ = -99;
  }

  void act() override {
    guarded("KT_accept", [&] { result_ = KT_accept(fd_, &conn_); });
  }

  void judge(const Injection& run) override {
    ASSERT_GE(fd_, 0) << "no client came";
    if (run.escaped != nullptr) {
      close_socket(fd_);
      join();
      return;
    }
    if (result_ == 1) {
      EXPECT_EQ(conn_.sock, fd_);
      EXPECT_NE(conn_.tls_connection, nullptr);
      EXPECT_NE(conn_.tls_context, nullptr);
      KT_close(&conn_);
      join();
      EXPECT_EQ(client_ok_, 1);
      EXPECT_TRUE(credentials_);
      // OpenSSL lives with some refusals of its own; ours it must not hide.
      EXPECT_FALSE(run.refused_ours) << "KT_accept succeeded although memory was refused";
    } else {
      EXPECT_EQ(result_, -1);
      EXPECT_TRUE(run.refused || !credentials_);
      EXPECT_EQ(conn_.sock, -1);
      EXPECT_EQ(conn_.tls_connection, nullptr);
      EXPECT_EQ(conn_.tls_context, nullptr);
      // The socket was taken over and closed.
      EXPECT_EQ(socket_identity(fd_), 0u);
      // A TLS 1.3 client is done before the server has checked its last
      // flight, so it may have seen its handshake succeed.
      join();
    }
  }

 private:
  void join() {
    if (client_.joinable()) client_.join();
  }

  TempDir dir_;
  bool credentials_;
  Listener listener_;
  std::thread client_;
  std::atomic<int> client_ok_{-1};
  int fd_ = -1;
  KT_conn conn_{};
  int result_ = 0;
};

TEST(AllocationFailure, TlsAccept) {
  ZUL_initialize();
  CaptureFd quiet(2);  // every refusal writes OpenSSL's error queue
  TlsAccept s(true);
  exercise("TLS accept", s, 150);
}

TEST(AllocationFailure, TlsAcceptWithoutCredentialFiles) {
  ZUL_initialize();
  CaptureFd quiet(2);
  TlsAccept s(false);
  exercise("TLS accept without credential files", s, 50);
}

}  // namespace
}  // namespace zul::test
