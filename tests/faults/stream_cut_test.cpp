// A real loopback stream cut at every byte offset of a small package: a
// server writes the first K bytes of a response and closes, for every K.
#include <gtest/gtest.h>
#include <zul.h>

#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "support/process_stats.h"
#include "response_layout.h"
#include "support/test_support.h"

namespace zul::test {
namespace {

bool too_many_failures() {
  return testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() > 40;
}

// Under wine a loopback connection costs several milliseconds of the
// system's own, so a sweep over every byte would take most of a minute:
// there the stream is cut at every byte near a boundary of its layout and
// at every 16th byte between.
#if defined(_WIN32)
constexpr size_t kStride = 16;
#else
constexpr size_t kStride = 1;
#endif

std::vector<size_t> cut_points(const ResponseLayout& response) {
  const size_t total = response.stream.size();
  std::vector<size_t> boundaries{0, head_length(response.stream), total};
  for (size_t start : response.starts) {
    boundaries.push_back(start);
    boundaries.push_back(start + obj::kSize);
  }
  std::vector<size_t> out;
  for (size_t k = 0; k <= total; ++k) {
    bool near = k % kStride == 0;
    for (size_t b : boundaries) near = near || (k + 8 >= b && k <= b + 8);
    if (near) out.push_back(k);
  }
  return out;
}

// A loopback server writes the first K bytes of a small response and
// closes, for every K: -5 before the last byte, 0 with it, and the object
// files as far as the stream had come.
TEST(StreamCut, LoopbackStreamCutAtEveryByte) {
  ZUL_initialize();
  TempDir dir;
  const ResponseLayout response({{"DFSA", pattern_bytes(1500, 71)}});
  const size_t total = response.stream.size();
  const std::vector<size_t> cuts = cut_points(response);

  Listener listener;
  // Counted before the server's thread starts (on Windows a thread is a
  // handle too) and after a first trace (GoogleTest on Windows watches a
  // thread that traces with a thread and handles of its own).
  SCOPED_TRACE("loopback cut");
  const int baseline_fds = open_fd_count();
  std::thread server([&] {
    for (size_t k : cuts) {
      const int fd = listener.accept_one(10000);
      if (fd < 0) return;
      size_t done = 0;
      while (done < k) {
        const long n = send_some(fd, response.stream.data() + done, k - done);
        if (n <= 0) break;
        done += size_t(n);
      }
      close_socket(fd);
    }
  });
  size_t mismatches = 0;
  for (size_t k : cuts) {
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
      cuts.size(), total, mismatches);
}

}  // namespace
}  // namespace zul::test
