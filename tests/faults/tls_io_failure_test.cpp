// Broken socket I/O under TLS: the server end of an accepted connection
// (KT_accept, ZUL_recv_request, ZUL_send_response) with the platform's
// I/O table made faulty on its thread, against a real TLS client on
// another.  Short and 1-byte transfers and EINTR must change nothing; a
// reset fails the handshake, the receive (-5) or the send (-1), whichever
// it falls in.
#include <gtest/gtest.h>
#include <zul.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "faulty_io.h"
#include "fixtures.h"
#include "peers.h"
#include "support/records.h"
#include "support/test_support.h"

namespace zul::test {
namespace {

using faulty_io::Fault;
using faulty_io::Op;
using faulty_io::Plan;
int failed_checks() {
  return testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

bool too_many_failures() {
  return testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() > 40;
}

struct Served {
  int accepted = -99, received = -99, sent = -99;
  Entries params;
  uint64_t handshake_in = 0, handshake_out = 0;  // bytes moved by KT_accept
  uint64_t total_in = 0, total_out = 0;
  std::vector<faulty_io::Record> log;
  Bytes client_got;  // the answer as the client read it, time fields aside
  bool client_handshake = false;
};

class TlsServer {
 public:
  TlsServer() {
    tls_material().install_server_files();
    const Entries entries{{"Protocol", "2.0"}, {"Command", "fetch"}, {"Note", "a=b"}};
    const Bytes package = package_of(
        {command_object("ZULC", entries), enciphered_object("QAPS", pattern_bytes(900, 81))});
    const std::string head =
        "POST /muvupdate HTTP/1.1\r\nHost: updates.example\r\nContent-Length: " +
        std::to_string(package.size()) + "\r\n\r\n";
    request_.assign(head.begin(), head.end());
    request_.insert(request_.end(), package.begin(), package.end());
    request_entries_ = entries;
  }

  const Entries& request_entries() const { return request_entries_; }

  Served serve(const Plan& plan) {
    Served s;
    std::thread client([&] {
      const TlsMaterial& m = tls_material();
      TlsClient c(listener_.port, m.path("client.crt"), m.path("client.key"), m.path("ca.crt"));
      s.client_handshake = c.handshake();
      if (s.client_handshake && c.write_all(std::string(request_.begin(), request_.end()))) {
        const std::string got = c.read_exactly(size_t(1) << 20);
        s.client_got = timeless(Bytes(got.begin(), got.end()));
      }
      KT_thread_cleanup();
    });
    const int fd = listener_.accept_one(10000);
    ZUL_response response;
    ZUL_init_response_for_sending(&response, "served");
    KT_conn conn;
    ZUL_request request;
    faulty_io::arm(plan);
    s.accepted = KT_accept(fd, &conn);
    s.handshake_in = faulty_io::bytes(faulty_io::log(), Op::recv);
    s.handshake_out = faulty_io::bytes(faulty_io::log(), Op::send);
    if (s.accepted == 1) {
      s.received = ZUL_recv_request(&conn, &request, nullptr);
      s.params = entries_of(request.params);
      s.sent = ZUL_send_response(&conn, &response);
    }
    s.log = faulty_io::log();
    faulty_io::disarm();
    s.total_in = faulty_io::bytes(s.log, Op::recv);
    s.total_out = faulty_io::bytes(s.log, Op::send);
    if (s.accepted == 1) ZUL_clear_request(&request);
    ZUL_clear_response(&response);
    KT_close(&conn);
    client.join();
    remove_files("obj_");
    return s;
  }

 private:
  TempDir dir_;
  Listener listener_;
  Bytes request_;
  Entries request_entries_;
};

TEST(TlsIoFaults, AcceptReceiveAndSend) {
  ZUL_initialize();
  faulty_io::install();
  CaptureFd quiet(2);  // failed handshakes write OpenSSL's error queue
  TlsServer server;
  const Served clean = server.serve({});
  ASSERT_EQ(clean.accepted, 1);
  ASSERT_EQ(clean.received, 0);
  ASSERT_EQ(clean.sent, 0);
  ASSERT_EQ(clean.params, server.request_entries());
  ASSERT_FALSE(clean.client_got.empty());

  size_t runs = 0;
  std::vector<Plan> harmless{{Fault::one_byte, 0, 0}};
  for (uint64_t i = 1; i <= faulty_io::data_operations(clean.log); ++i) {
    harmless.push_back({Fault::short_at, i, 0});
    harmless.push_back({Fault::eintr_at, i, 0});
  }
  for (const Plan& plan : harmless) {
    SCOPED_TRACE(plan.describe());
    const Served s = server.serve(plan);
    EXPECT_EQ(s.accepted, 1);
    EXPECT_EQ(s.received, 0);
    EXPECT_EQ(s.sent, 0);
    EXPECT_EQ(s.params, server.request_entries());
    EXPECT_TRUE(s.client_got == clean.client_got);
    ++runs;
    if (too_many_failures()) return;
  }

  // Resets at offsets spread over both directions, and about the edges
  // where the handshake ends.
  constexpr uint64_t kSlack = 16;
  auto offsets = [](uint64_t handshake, uint64_t total) {
    std::vector<uint64_t> out;
    for (uint64_t k = 0; k < total; k += std::max<uint64_t>(1, total / 60)) out.push_back(k);
    for (uint64_t k = handshake - 3; k <= handshake + 3; ++k) out.push_back(k);
    out.push_back(total - 1);
    return out;
  };
  for (uint64_t k : offsets(clean.handshake_in, clean.total_in)) {
    const Plan plan{Fault::recv_reset_at, k, 0};
    SCOPED_TRACE(plan.describe());
    const Served s = server.serve(plan);
    // Signatures vary in length by a byte or two from one handshake to
    // the next, so the edges are known within a few bytes only.
    if (s.accepted == 1) {
      EXPECT_GE(k + kSlack, clean.handshake_in);
      if (s.received != 0) {
        EXPECT_EQ(s.received, -5);
        EXPECT_TRUE(s.params.empty());
      } else {
        EXPECT_GE(k + kSlack, clean.total_in);
      }
    } else {
      EXPECT_EQ(s.accepted, -1);
      EXPECT_LT(k, clean.handshake_in + kSlack);
    }
    ++runs;
    if (too_many_failures()) return;
  }
  for (uint64_t k : offsets(clean.handshake_out, clean.total_out)) {
    const Plan plan{Fault::send_reset_at, k, 0};
    SCOPED_TRACE(plan.describe());
    const Served s = server.serve(plan);
    // OpenSSL counts a TLS 1.3 handshake done before its session tickets
    // are out; a reset while they go fails the first send instead.
    if (s.accepted == 1) {
      EXPECT_EQ(s.received, 0);
      if (s.sent != -1) {
        EXPECT_EQ(s.sent, 0);
        EXPECT_GE(k + kSlack, clean.total_out);
      }
    } else {
      EXPECT_EQ(s.accepted, -1);
      EXPECT_LT(k, clean.handshake_out + kSlack);
    }
    ++runs;
    if (too_many_failures()) return;
  }
  faulty_io::uninstall();
  std::printf("[ faults   ] TLS server: %zu faulty runs over %zu operations, %d failed checks\n",
              runs, clean.log.size(), failed_checks());
}

}  // namespace
}  // namespace zul::test
