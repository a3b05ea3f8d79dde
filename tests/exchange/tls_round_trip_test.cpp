// The exchange over TLS: a server made with KT_accept answers a TLS client
// with a client certificate (OpenSSL in the test, then curl), and the
// client side reads the answer back as a package.
#include <gtest/gtest.h>
#include <zul.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "package_bytes.h"
#include "peers.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace zul::test {
namespace {

// Accepts one TLS connection, receives a request and answers it.
struct TlsServer {
  Listener listener;
  // As long as a result is -99, its step was not reached. The thread fills these fields, so they
  // are read after the join.
  int accept_result = -99;
  int recv_result = -99;
  int send_result = -99;
  std::string command;
  std::string asked;
  int32_t request_objects = 0;
  Bytes attached_file;
  std::thread thread;

  void start(const Bytes& answer_object) {
    // The answer is captured by value, so the thread has its own copy whatever happens to the
    // caller's.
    thread = std::thread([this, answer_object] {
      int fd = listener.accept_one(20000);
      if (fd < 0) return;
      // The socket starts as -1 because KT_accept gets the descriptor separately and sets up the
      // connection from it; 1 means success.
      KT_conn conn{nullptr, nullptr, -1, {}, 0, ZUL_ROAD_NONE};
      accept_result = KT_accept(fd, &conn);
      if (accept_result == 1) {
        ZUL_request request;
        recv_result = ZUL_recv_request(&conn, &request, nullptr);
        if (recv_result == 0) {
          // A missing command or parameter is a null pointer, which std::string must not be built
          // from. The texts are copied because the request is cleared before the test reads them.
          command = request.params.command ? request.params.command : "";
          const char* a = ZUL_get_param(&request.params, "Asked");
          asked = a ? a : "";
          request_objects = request.object_count;
          // Slot 0 is the command object, so the first attached object is slot 1.
          if (request.object_count > 1) attached_file = slot_file(request.objects[1]);
        }
        // The answer is sent even when the receive failed, so the client is not left waiting;
        // recv_result still shows the failure.
        ZUL_clear_request(&request);
        ZUL_response response;
        ZUL_init_response_for_sending(&response, "tls");
        response.objects =
            static_cast<ZUL_object_storage*>(std::malloc(sizeof(ZUL_object_storage)));
        // malloc leaves the slot's bytes undefined, so it must be initialised before a field is
        // set or the record is cleared.
        ZUL_init_object_storage(&response.objects[0]);
        response.object_count = 1;
        response.objects[0].packed = static_cast<unsigned char*>(std::malloc(answer_object.size()));
        std::memcpy(response.objects[0].packed, answer_object.data(), answer_object.size());
        response.objects[0].packed_len = uint32_t(answer_object.size());
        send_result = ZUL_send_response(&conn, &response);
        ZUL_clear_response(&response);
      }
      KT_close(&conn);
      // Comes last on this thread, after the connection is closed.
      KT_thread_cleanup();
    });
  }
  ~TlsServer() {
    if (thread.joinable()) thread.join();
  }
};

class TlsExchange : public testing::Test {
 protected:
  void SetUp() override {
    ZUL_initialize();
    // The server's files must be in place before KT_accept runs. The dir member already exists,
    // since members are built before SetUp.
    tls_material().install_server_files();
  }
  TempDir dir;
  Bytes attached = stored_object("DFSA", pattern_bytes(70000, 3));
  Bytes answer = packed_object("MOTA", pattern_bytes(50000, 4));
  // Uses the attached member, so it must stay declared after it: members are initialised in order
  // of declaration.
  Bytes request_body = package(
      {command_object("ZULC", "Protocol=2.0|Command=update|Asked=over tls\r\n\r\n"), attached});

  // Loads BODY (a response package) and checks what the server put in it.
  void check_response_body(const Bytes& body) {
    // The body is loaded from memory through the reader callback, which lets both clients share
    // these checks. A failed ASSERT leaves only this helper, not the test.
    MemoryStream stream(body, 0);
    ZUL_package p;
    ASSERT_EQ(ZUL_load_package(memory_reader, &stream.conn, &p, nullptr, 0), 0);
    ASSERT_EQ(p.object_count, 2);
    ZUL_params params{};
    ASSERT_NE(p.objects[0].data, nullptr);
    ASSERT_EQ(ZUL_parse_params(&params, reinterpret_cast<char*>(p.objects[0].data),
                               int32_t(p.objects[0].data_len)),
              0);
    EXPECT_STREQ(ZUL_get_param(&params, "Response"), "tls");
    ZUL_clear_params(&params);
    EXPECT_EQ(slot_file(p.objects[1]), answer);
    ZUL_clear_package(&p, 1);
  }

  void check_server(const TlsServer& server) {
    // Call this only after joining the server's thread. The two objects are the command and the
    // attachment.
    EXPECT_EQ(server.accept_result, 1);
    EXPECT_EQ(server.recv_result, 0);
    EXPECT_EQ(server.send_result, 0);
    EXPECT_EQ(server.command, "update");
    EXPECT_EQ(server.asked, "over tls");
    EXPECT_EQ(server.request_objects, 2);
    EXPECT_EQ(server.attached_file, attached);
  }
};

TEST_F(TlsExchange, OpenSslClientWithCertificate) {
  TlsServer server;
  server.start(answer);
  const TlsMaterial& m = tls_material();
  TlsClient client(server.listener.port, m.path("client.crt"), m.path("client.key"),
                   m.path("ca.crt"));
  ASSERT_TRUE(client.handshake());
  std::string head = "POST /muvupdate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                     std::to_string(request_body.size()) + "\r\n\r\n";
  ASSERT_TRUE(client.write_all(head + std::string(request_body.begin(), request_body.end())));
  std::string response_head;
  // The head is read one byte at a time so that no byte of the body is consumed. The loop ends at
  // the blank line, at 4096 bytes, or when the read gives nothing.
  while (response_head.size() < 4096 &&
         (response_head.size() < 4 ||
          response_head.compare(response_head.size() - 4, 4, "\r\n\r\n") != 0)) {
    std::string c = client.read_exactly(1);
    if (c.empty()) break;
    response_head += c;
  }
  ASSERT_EQ(response_head.rfind("HTTP/1.1 200 ", 0), 0u) << response_head;
  size_t at = response_head.find("Content-Length: ");
  ASSERT_NE(at, std::string::npos);
  // The number starts 16 characters on, the length of "Content-Length: ".
  size_t length = std::strtoul(response_head.c_str() + at + 16, nullptr, 10);
  std::string body = client.read_exactly(length);
  ASSERT_EQ(body.size(), length);
  client.shutdown();
  server.thread.join();
  check_server(server);
  check_response_body(Bytes(body.begin(), body.end()));
}

TEST_F(TlsExchange, CurlAsTheClient) {
  TlsServer server;
  server.start(answer);
  write_file("request.bin", request_body);
  const TlsMaterial& m = tls_material();
  // curl reads a ':' in --cert as the start of a pass phrase (wine's Unix
  // paths hold "c:") unless it is escaped.
  std::string cert;
  // For example, "c:/client.crt" becomes "c\:/client.crt"; the single quotes around it keep the
  // shell from taking the backslash.
  for (char c : command_path(m.path("client.crt")))
    cert += c == ':' ? std::string("\\:") : std::string(1, c);
  // The empty Expect header stops curl from holding back the body until an interim reply. The
  // answer goes to a file, so the output is the status code alone.
  std::string code = run_output(
      "curl -sS --max-time 20 --cacert '" + command_path(m.path("ca.crt")) + "' --cert '" + cert +
      "' --key '" + command_path(m.path("client.key")) +
      "' -H 'Expect:' -H 'Content-Type: application/octet-stream' --data-binary @request.bin"
      " -o response.bin -w '%{http_code}' https://127.0.0.1:" +
      std::to_string(server.listener.port) + "/muvupdate");
  // If curl never connects, accept_one has to give up before this join returns.
  server.thread.join();
  EXPECT_EQ(code, "200");
  check_server(server);
  check_response_body(read_file("response.bin"));
}

}  // namespace
}  // namespace zul::test
