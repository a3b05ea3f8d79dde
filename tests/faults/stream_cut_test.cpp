// A real loopback stream cut at every byte offset of a small package: a
// server writes the first K bytes of a response and closes, for every K.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zul.h>

#include <string>
#include <thread>

#include "fixtures.h"
#include "support/process_stats.h"
#include "response_layout.h"
#include "support/test_support.h"

namespace zul::test {
namespace {

bool too_many_failures() {
  return testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() > 40;
}

// A loopback server writes the first K bytes of a small response and
// closes, for every K: -5 before the last byte, 0 with it, and the object
// files as far as the stream had come.
TEST(StreamCut, LoopbackStreamCutAtEveryByte) {
  ZUL_initialize();
  TempDir dir;
  const ResponseLayout response({{"DFSA", pattern_bytes(1500, 71)}});
  const size_t total = response.stream.size();

  Listener listener;
  std::thread server([&] {
    for (size_t k = 0; k <= total; ++k) {
      const int fd = listener.accept_one(10000);
      if (fd < 0) return;
      size_t done = 0;
      while (done < k) {
        const ssize_t n = ::send(fd, response.stream.data() + done, k - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += size_t(n);
      }
      close(fd);
    }
  });
  const int baseline_fds = open_fd_count();
  size_t mismatches = 0;
  for (size_t k = 0; k <= total; ++k) {
    SCOPED_TRACE("cut after byte " + std::to_string(k));
    remove_files("obj_");
    KT_conn conn;
    ASSERT_EQ(KT_connect(u"127.0.0.1", listener.port, &conn, 5, 0, 0), 1);
    ZUL_response r;
    const int result = ZUL_recv_response(&conn, &r, nullptr);
    const bool empty = r.objects == nullptr && r.object_count == 0 && r.params.count == 0;
    ZUL_clear_response(&r);
    KT_close(&conn);
    const bool ok = result == (k == total ? 0 : -5) && (k == total || empty) &&
                    object_files() == response.files_after_cut(k);
    EXPECT_TRUE(ok) << "result " << result;
    if (!ok) ++mismatches;
    if (too_many_failures()) break;
  }
  server.join();
  EXPECT_EQ(open_fd_count(), baseline_fds);
  std::printf(
      "[ faults   ] loopback cut: %zu byte offsets of a %zu-byte response, %zu mismatches\n",
      total + 1, total, mismatches);
}

}  // namespace
}  // namespace zul::test
