// Packing from file to file: the same bytes as packing in memory whatever
// the size and whether the output seeks, progress on the caller's thread,
// and failures in the middle of the stream.  The pack overlaps its reading
// and writing with the cipher on a thread of its own, so this suite also
// runs under ThreadSanitizer.
#include <gtest/gtest.h>
#include <zul.h>

#include <fcntl.h>
#include <unistd.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "packed.h"
#include "support/test_support.h"

namespace zul::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Everything a pipe delivers until its writer closes, read in a thread.
class PipeReader {
 public:
  PipeReader() {
    EXPECT_TRUE(zul::test::make_pipe(fds_));
    thread_ = std::thread([this] {
      uint8_t buf[4096];
      for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) bytes_.insert(bytes_.end(), buf, buf + n);
    });
  }
  int write_end() const { return fds_[1]; }
  Bytes finish() {
    ::close(fds_[1]);
    thread_.join();
    ::close(fds_[0]);
    return bytes_;
  }

 private:
  int fds_[2] = {-1, -1};
  std::thread thread_;
  Bytes bytes_;
};

// Descriptors of raw bytes (Windows opens files as text by default).
#ifdef O_BINARY
constexpr int kRawBytes = O_BINARY;
#else
constexpr int kRawBytes = 0;
#endif

// What the progress callback saw: its values in order and whether every
// call came on the caller's thread.
struct ProgressSeen {
  std::vector<int> values;
  std::thread::id caller;
  bool all_on_caller = true;
};
ProgressSeen g_seen;
void ZUL_CALL record_progress(int value) {
  g_seen.values.push_back(value);
  if (std::this_thread::get_id() != g_seen.caller) g_seen.all_on_caller = false;
}

// File to file gives the very bytes of packing in memory, whether the
// output can seek (header written last) or not (input read twice), at
// the edges of a block, of a piece (256 KiB) and of the ring of four
// pieces; progress rises on the caller's thread and ends with one 500.
TEST(PackFile, SameBytesAsInMemoryWhetherTheOutputSeeksOrNot) {
  TempDir dir;
  const char* version = "00000000002401011200";
  constexpr size_t kPiece = 262144;
  for (size_t n : {size_t(0), size_t(7), size_t(8), size_t(65536), size_t(200003), kPiece - 1, kPiece, kPiece + 1,
                   4 * kPiece, 4 * kPiece + 5, 9 * kPiece + 3}) {
    SCOPED_TRACE(n);
    const Bytes content = pattern_bytes(n, uint32_t(n) + 3);
    write_file("plain", content);
    Packed expected;
    pack(expected, content, "DFSA", "Pattern Pack A", version);
    ASSERT_EQ(expected.result, 0);

    int in = ::open("plain", O_RDONLY | kRawBytes);
    int out = ::open("object", O_RDWR | O_CREAT | O_TRUNC | kRawBytes, 0600);
    ZUL_obj_header header{};
    uint32_t content_length = 99;
    g_seen = {};
    g_seen.caller = std::this_thread::get_id();
    EXPECT_EQ(ZUL_pack_obj_ff(in, out, "DFSA", "Pattern Pack A", version, &header, &content_length,
                              &record_progress),
              0);
    EXPECT_EQ(::lseek(out, 0, SEEK_CUR), off_t(expected.length));  // left after the object
    ::close(out);
    EXPECT_EQ(read_file("object"), expected.bytes());
    EXPECT_EQ(std::memcmp(&header, expected.object, 128), 0);
    EXPECT_EQ(content_length, n);
    ASSERT_FALSE(g_seen.values.empty());
    EXPECT_EQ(g_seen.values.back(), ZUL_PROGRESS_DONE);
    EXPECT_TRUE(std::is_sorted(g_seen.values.begin(), g_seen.values.end()));
    EXPECT_EQ(std::count(g_seen.values.begin(), g_seen.values.end(), ZUL_PROGRESS_DONE), 1);
    EXPECT_TRUE(g_seen.all_on_caller);

    ASSERT_EQ(::lseek(in, 0, SEEK_SET), 0);
    PipeReader pipe;
    EXPECT_EQ(ZUL_pack_obj_ff(in, pipe.write_end(), "DFSA", "Pattern Pack A", version, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(pipe.finish(), expected.bytes());
    ::close(in);
  }
}

#ifndef _WIN32
// A read or a write that fails in the middle of the stream ends the call
// with its reason, whichever side of the pipeline meets it.
TEST(PackFile, AFailureMidStreamEndsTheCallWithItsReason) {
  TempDir dir;
  write_file("plain", pattern_bytes(3 << 20, 9));
  ASSERT_EQ(::mkdir("a directory", 0700), 0);
  // A file size limit cuts the object after 700000 bytes; the signal it
  // raises is ignored, so the write fails with EFBIG.
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &before);
  rlimit limit{}, saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  struct Case {
    const char* input;
    bool limited;
    int code;  // the reason recorded for the caller's thread
    const char* reason;
  };
  for (const Case& c : {Case{"a directory", false, ZUL_E_FAIL, "could not be read"},
                        Case{"plain", true, ZUL_E_DISK_FULL, "could not be written: larger than a file may be"}}) {
    SCOPED_TRACE(c.input);
    int in = ::open(c.input, O_RDONLY);
    int out = ::open("object", O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(in, 0);
    limit = saved;
    if (c.limited) limit.rlim_cur = 700000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    uint32_t content_length = 99;
    EXPECT_EQ(ZUL_pack_obj_ff(in, out, "DFSA", "d", "v", nullptr, &content_length, nullptr), -1);
    setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(content_length, 0u);
    char reason[256] = {};
    EXPECT_EQ(ZUL_last_error(reason, sizeof reason), c.code);
    EXPECT_NE(std::string(reason).find(c.reason), std::string::npos) << reason;
    ::close(in);
    ::close(out);
  }
  sigaction(SIGXFSZ, &before, nullptr);
}
#endif

TEST(PackFile, RefusalsLeaveTheOutputsCleared) {
  TempDir dir;
  write_file("plain", pattern_bytes(100));
  int in = ::open("plain", O_RDONLY | kRawBytes);
  int out = ::open("object", O_RDWR | O_CREAT | O_TRUNC | kRawBytes, 0600);
  uint32_t content_length = 99;
  EXPECT_EQ(ZUL_pack_obj_ff(-1, out, "DFSA", "d", "v", nullptr, &content_length, nullptr), -1);
  EXPECT_EQ(content_length, 0u);
  EXPECT_EQ(ZUL_pack_obj_ff(in, -1, "DFSA", "d", "v", nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(ZUL_pack_obj_ff(in, out, nullptr, "d", "v", nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(ZUL_pack_obj_ff(in, out, "DFSA", nullptr, "v", nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(ZUL_pack_obj_ff(in, out, "DFSA", "d", nullptr, nullptr, nullptr, nullptr), -1);
  // A pipe on both sides: the CRC can be had neither first nor last.
  int from[2];
  ASSERT_TRUE(zul::test::make_pipe(from));
  ASSERT_EQ(::write(from[1], "abc", 3), 3);
  ::close(from[1]);
  PipeReader to;
  content_length = 99;
  EXPECT_EQ(ZUL_pack_obj_ff(from[0], to.write_end(), "DFSA", "d", "v", nullptr, &content_length, nullptr), -1);
  EXPECT_EQ(content_length, 0u);
  EXPECT_TRUE(to.finish().empty());
  ::close(from[0]);
  ::close(in);
  ::close(out);
}

}  // namespace
}  // namespace zul::test
