// Broken I/O at every step: an unpack by file, a receive, a send and a
// gathering of partial objects run with the platform's I/O table replaced
// by a faulty one, once for every operation index (or byte offset) of the
// run.  Short and 1-byte transfers and EINTR must change nothing; a reset
// connection, a full disk and failing reads, writes and seeks must give
// the documented failure with the files left as documented.  Last, a real
// loopback stream is cut at every byte offset of a small package.
#include <errno.h>
#include <gtest/gtest.h>
#include <zul.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "container/fields.h"
#include "faulty_io.h"
#include "fixtures.h"
#include "platform/platform.h"
#include "response_layout.h"
#include "support/records.h"
#include "support/test_support.h"

namespace zul::test {
namespace {

using faulty_io::Fault;
using faulty_io::Op;
using faulty_io::Plan;
using faulty_io::Record;
using Files = std::map<std::string, Bytes>;

// Plans that must change nothing: 1-byte transfers throughout, and a short
// transfer and an EINTR at each data operation of a clean run.
std::vector<Plan> harmless_plans(const std::vector<Record>& clean) {
  std::vector<Plan> plans{{Fault::one_byte, 0, 0}};
  const size_t n = faulty_io::data_operations(clean);
  for (uint64_t i = 1; i <= n; ++i) {
    plans.push_back({Fault::short_at, i, 0});
    plans.push_back({Fault::eintr_at, i, 0});
  }
  return plans;
}

// The byte offsets a reset sweep cuts at: every offset from 0 to TOTAL, or,
// with a stride above 1 (where each run is dear: Windows under wine), every
// STRIDE-th offset, the first and last few, and those within two bytes of
// each of MARKS (where a piece of the stream or a transfer begins or ends).
// TOTAL itself, the uncut run, is always among them.
#ifndef ZUL_TEST_CUT_STRIDE
#define ZUL_TEST_CUT_STRIDE 1
#endif
constexpr size_t kCutStride = ZUL_TEST_CUT_STRIDE;

std::vector<size_t> cut_offsets(size_t total, const std::vector<size_t>& marks) {
  std::vector<size_t> cuts;
  auto add = [&](size_t from, size_t to) {
    for (size_t k = from; k <= to && k <= total; ++k) cuts.push_back(k);
  };
  if (kCutStride <= 1) {
    add(0, total);
    return cuts;
  }
  for (size_t k = 0; k <= total; k += kCutStride) cuts.push_back(k);
  add(0, 4);
  add(total > 4 ? total - 4 : 0, total);
  for (size_t m : marks) add(m > 2 ? m - 2 : 0, m + 2);
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  return cuts;
}

// Where each transfer of kind OP in LOG ended, counted in bytes moved.
std::vector<size_t> transfer_ends(const std::vector<Record>& log, Op op) {
  std::vector<size_t> ends;
  size_t done = 0;
  for (const Record& rec : log)
    if (rec.op == op && rec.result > 0) ends.push_back(done += size_t(rec.result));
  return ends;
}

// Stops the run after too many failures, so that one fault does not flood
// the log.
int failed_checks() {
  return testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

bool too_many_failures() {
  return testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() > 40;
}

class IoFaults : public testing::Test {
 protected:
  void SetUp() override {
    ZUL_initialize();
    faulty_io::install();
  }
  void TearDown() override { faulty_io::uninstall(); }
  TempDir dir_;
};

// ---- unpack by file ------------------------------------------------------------

struct UnpackRun {
  int result = -99;
  Bytes out;
  std::vector<Record> log;
  uint64_t strikes = 0;
};

UnpackRun unpack(const Plan& plan) {
  std::remove("content.out");
  UnpackRun run;
  faulty_io::arm(plan);
  run.result = ZUL_unpack_obj_fnfn(u"input.obj", u"content.out", 0, nullptr);
  run.log = faulty_io::log();
  run.strikes = faulty_io::strikes();
  faulty_io::disarm();
  if (file_exists("content.out")) run.out = read_file("content.out");
  return run;
}

TEST_F(IoFaults, UnpackByFile) {
  // Compressed: content written from a 65536-byte window as it inflates.
  const Bytes content = text_bytes(300000, 3);
  write_file("input.obj", enciphered_object("DFSB", content, true));
  const UnpackRun clean = unpack({});
  ASSERT_EQ(clean.result, 0);
  ASSERT_EQ(clean.out, content);

  size_t runs = 0;
  for (const Plan& plan : harmless_plans(clean.log)) {
    SCOPED_TRACE(plan.describe());
    const UnpackRun r = unpack(plan);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out, content);
    ++runs;
    if (too_many_failures()) return;
  }

  // A write that fails ends the unpack; what was written before stays.
  std::vector<uint64_t> written_before{0};
  for (const Record& rec : clean.log)
    if (rec.op == Op::write) written_before.push_back(written_before.back() + uint64_t(rec.result));
  const size_t writes = faulty_io::count(clean.log, Op::write);
  for (int error : {ENOSPC, EIO}) {
    for (uint64_t i = 1; i <= writes; ++i) {
      const Plan plan{Fault::write_error_at, i, error};
      SCOPED_TRACE(plan.describe());
      const UnpackRun r = unpack(plan);
      EXPECT_GT(r.strikes, 0u);
      EXPECT_EQ(r.result, -1);
      EXPECT_EQ(r.out, Bytes(content.begin(), content.begin() + written_before[i - 1]));
      ++runs;
      if (too_many_failures()) return;
    }
  }

  // A read that fails before the input is used up loses content: the
  // content check refuses it.  At the end of the input it may end the
  // loop as the end itself does.
  std::vector<ssize_t> read_results;
  for (const Record& rec : clean.log)
    if (rec.op == Op::read) read_results.push_back(rec.result);
  for (uint64_t i = 1; i <= read_results.size(); ++i) {
    const Plan plan{Fault::read_error_at, i, EIO};
    SCOPED_TRACE(plan.describe());
    const UnpackRun r = unpack(plan);
    EXPECT_GT(r.strikes, 0u);
    if (read_results[i - 1] > 0) {
      EXPECT_EQ(r.result, -1);
    }
    EXPECT_TRUE(r.result == 0 || r.result == -1) << r.result;
    if (r.result == 0) {
      EXPECT_EQ(r.out, content);
    } else {
      EXPECT_TRUE(is_prefix(r.out, content));
    }
    ++runs;
    if (too_many_failures()) return;
  }
  std::printf(
      "[ faults   ] unpack by file: %zu faulty runs over %zu operations, %d failed checks\n", runs,
      clean.log.size(), failed_checks());
}

// ---- receiving a package --------------------------------------------------------

struct Received {
  int result = -99;
  Entries params;
  std::vector<std::string> types;
  std::vector<Bytes> data;
  std::vector<int> file_index;  // object index in each slot's file name, -1: none
  bool record_empty = false;
  std::map<int, Bytes> files;
  std::vector<Record> log;
  uint64_t strikes = 0;
  bool operator==(const Received& o) const {
    return result == o.result && params == o.params && types == o.types && data == o.data &&
           file_index == o.file_index && files == o.files;
  }
};

// Receives the first DELIVER bytes of STREAM, after which the peer closes,
// through a socket pair.
Received receive(const Bytes& stream, size_t deliver, const Plan& plan) {
  remove_files("obj_");
  int sv[2];
  EXPECT_TRUE(socket_pair(sv));
  // Small enough for the socket's buffer: written whole before the load.
  EXPECT_EQ(send_some(sv[1], stream.data(), deliver), long(deliver));
  platform::sock_shutdown(sv[1], false);
  KT_conn conn{nullptr, nullptr, sv[0], {}, 0, ZUL_ROAD_NONE};
  ZUL_response response;
  Received r;
  faulty_io::arm(plan);
  r.result = ZUL_recv_response(&conn, &response, nullptr);
  r.log = faulty_io::log();
  r.strikes = faulty_io::strikes();
  faulty_io::disarm();
  r.params = entries_of(response.params);
  r.record_empty =
      response.objects == nullptr && response.object_count == 0 && response.params.count == 0;
  for (int32_t i = 0; i < response.object_count; ++i) {
    const ZUL_object_storage& s = response.objects[i];
    r.types.emplace_back(s.header.type, 4);
    r.data.emplace_back(s.data, s.data + s.data_len);
    const std::string name = utf8(platform::u16(s.file_name));
    r.file_index.push_back(name.empty() ? -1 : std::atoi(name.c_str() + 4));
  }
  ZUL_clear_response(&response);
  close_socket(sv[0]);
  close_socket(sv[1]);
  r.files = object_files();
  return r;
}

// The object files of a clean receive as they stood just before its
// operation number AT of kind OP: files are made for the file-backed
// objects in order, each holding what its writes before then put there.
std::map<int, Bytes> files_before(const ResponseLayout& response, const std::vector<Record>& log,
                                  Op op, uint64_t at) {
  std::map<int, size_t> lengths;  // by creation order
  std::map<int, int> order_of_fd;
  uint64_t seen = 0;
  for (const Record& rec : log) {
    if (rec.op == op && ++seen >= at) break;
    if (rec.op == Op::create && rec.result >= 0) {
      const int order = int(order_of_fd.size());
      order_of_fd[int(rec.result)] = order;
      lengths[order] = 0;
    }
    if (rec.op == Op::write) lengths[order_of_fd[rec.fd]] += size_t(rec.result);
  }
  std::map<int, Bytes> files;
  const int backed[] = {2, 3};
  for (const auto& [order, length] : lengths)
    files[backed[order]] = Bytes(response.objects[backed[order]].begin(),
                                 response.objects[backed[order]].begin() + length);
  return files;
}

TEST_F(IoFaults, ReceivePackage) {
  const ResponseLayout response = ResponseLayout::standard();
  const Received clean = receive(response.stream, response.stream.size(), {});
  ASSERT_EQ(clean.result, 0);
  ASSERT_EQ(clean.params, response.entries);
  ASSERT_EQ(clean.types, (std::vector<std::string>{"ZULR", "QAPS", "DFSA", "MOTA"}));
  ASSERT_EQ(clean.files, response.files_after_cut(response.stream.size()));
  ASSERT_TRUE(is_prefix(response.qaps, clean.data[1]));

  size_t runs = 0;
  for (const Plan& plan : harmless_plans(clean.log)) {
    SCOPED_TRACE(plan.describe());
    EXPECT_TRUE(receive(response.stream, response.stream.size(), plan) == clean);
    ++runs;
    if (too_many_failures()) return;
  }

  // A connection reset after every byte: -5, the record empty, the object
  // files as far as they had come.
  std::vector<size_t> marks = transfer_ends(clean.log, Op::recv);
  marks.push_back(head_length(response.stream));
  for (size_t j = 0; j < response.objects.size(); ++j) {
    const size_t payload_at = response.starts[j] + obj::kSize;
    marks.insert(marks.end(), {response.starts[j], payload_at});
    for (size_t block = payload_at; block < response.starts[j] + response.objects[j].size(); block += 16384)
      marks.push_back(block);
  }
  for (size_t k : cut_offsets(response.stream.size(), marks)) {
    const Plan plan{Fault::recv_reset_at, k, 0};
    SCOPED_TRACE(plan.describe());
    const Received r = receive(response.stream, response.stream.size(), plan);
    if (k == response.stream.size()) {
      EXPECT_TRUE(r == clean);
      continue;
    }
    EXPECT_GT(r.strikes, 0u);
    EXPECT_EQ(r.result, -5);
    EXPECT_TRUE(r.record_empty);
    EXPECT_EQ(r.files, response.files_after_cut(k));
    ++runs;
    if (too_many_failures()) return;
  }

  // A full disk or a failing disk at every write of an object file, and
  // an object file that cannot be made (full disk, no permission): -5, and
  // each object file made holds what its earlier writes put there.
  struct FileFault {
    Fault fault;
    Op op;
    int error;
  };
  const FileFault file_faults[] = {{Fault::write_error_at, Op::write, ENOSPC},
                                   {Fault::write_error_at, Op::write, EIO},
                                   {Fault::create_error_at, Op::create, ENOSPC},
                                   {Fault::create_error_at, Op::create, EACCES}};
  for (const FileFault& f : file_faults) {
    const size_t operations = faulty_io::count(clean.log, f.op);
    EXPECT_GT(operations, 0u);
    for (uint64_t i = 1; i <= operations; ++i) {
      const Plan plan{f.fault, i, f.error};
      SCOPED_TRACE(plan.describe());
      const Received r = receive(response.stream, response.stream.size(), plan);
      EXPECT_GT(r.strikes, 0u);
      EXPECT_EQ(r.result, -5);
      EXPECT_TRUE(r.record_empty);
      EXPECT_EQ(r.files, files_before(response, clean.log, f.op, i));
      ++runs;
      if (too_many_failures()) return;
    }
  }
  std::printf(
      "[ faults   ] receive: %zu faulty runs over %zu operations and %zu byte offsets, %d failed "
      "checks\n",
      runs, clean.log.size(), response.stream.size(), failed_checks());
}

// ---- sending a package --------------------------------------------------------------

struct Sent {
  int result = -99;
  Bytes stream;
  std::vector<Record> log;
  uint64_t strikes = 0;
};

// A request with an object to pack, one read from a file in 16384-byte
// pieces and one already packed, sent over a socket pair.
class Sender {
 public:
  Sender()
      : jobq_(pattern_bytes(3000, 51)), packed_(enciphered_object("QAPS", pattern_bytes(500, 52))) {
    // Two pieces of 16384 bytes and a short one.
    write_file("attached.obj", enciphered_object("NETA", pattern_bytes(36000, 53)));
  }

  Sent send(const Plan& plan) {
    ZUL_request request;
    ZUL_init_request_for_sending(&request, "fetch", "2.0");
    request.objects = static_cast<ZUL_object_storage*>(std::calloc(3, sizeof(ZUL_object_storage)));
    request.object_count = 3;
    for (int i = 0; i < 3; ++i) ZUL_init_object_storage(&request.objects[i]);
    std::memcpy(request.objects[0].header.type, "JOBQ", 4);
    request.objects[0].data = static_cast<unsigned char*>(std::malloc(jobq_.size()));
    std::memcpy(request.objects[0].data, jobq_.data(), jobq_.size());
    request.objects[0].data_len = uint32_t(jobq_.size());
    std::memcpy(request.objects[1].file_name, u"attached.obj", sizeof(u"attached.obj"));
    request.objects[2].packed = static_cast<unsigned char*>(std::malloc(packed_.size()));
    std::memcpy(request.objects[2].packed, packed_.data(), packed_.size());
    request.objects[2].packed_len = uint32_t(packed_.size());

    int sv[2];
    EXPECT_TRUE(socket_pair(sv));
    KT_conn conn{nullptr, nullptr, sv[0], {}, 0, ZUL_ROAD_NONE};
    std::memcpy(conn.host, u"updates.example", sizeof(u"updates.example"));
    Sent s;
    auto drain = [&s, fd = sv[1]] {
      uint8_t buffer[65536];
      long n;
      while ((n = recv_some(fd, buffer, sizeof buffer)) > 0)
        s.stream.insert(s.stream.end(), buffer, buffer + n);
    };
    // The request fits the socket's buffer, so it is read after the send,
    // except when sent a byte at a time: 1-byte sends fill a buffer long
    // before their bytes would, so a peer drains them as they come.
    std::thread peer;
    if (plan.fault == Fault::one_byte) peer = std::thread(drain);
    faulty_io::arm(plan);
    s.result = ZUL_send_request(&conn, &request);
    s.log = faulty_io::log();
    s.strikes = faulty_io::strikes();
    faulty_io::disarm();
    close_socket(sv[0]);
    if (peer.joinable())
      peer.join();
    else
      drain();
    close_socket(sv[1]);
    ZUL_clear_request(&request);
    s.stream = timeless(s.stream);
    return s;
  }

 private:
  Bytes jobq_, packed_;
};

TEST_F(IoFaults, SendPackage) {
  Sender sender;
  const Sent clean = sender.send({});
  ASSERT_EQ(clean.result, 0);
  ASSERT_GT(clean.stream.size(), 36000u);

  size_t runs = 0;
  for (const Plan& plan : harmless_plans(clean.log)) {
    SCOPED_TRACE(plan.describe());
    const Sent s = sender.send(plan);
    EXPECT_EQ(s.result, 0);
    EXPECT_TRUE(s.stream == clean.stream);
    ++runs;
    if (too_many_failures()) return;
  }

  // A reset after every byte: -1, and the peer got exactly the bytes before.
  std::vector<size_t> marks = transfer_ends(clean.log, Op::send);
  marks.push_back(head_length(clean.stream));
  for (size_t k : cut_offsets(clean.stream.size(), marks)) {
    const Plan plan{Fault::send_reset_at, k, 0};
    SCOPED_TRACE(plan.describe());
    const Sent s = sender.send(plan);
    if (k == clean.stream.size()) {
      EXPECT_EQ(s.result, 0);
      continue;
    }
    EXPECT_GT(s.strikes, 0u);
    EXPECT_EQ(s.result, -1);
    EXPECT_TRUE(s.stream == Bytes(clean.stream.begin(), clean.stream.begin() + k))
        << s.stream.size();
    ++runs;
    if (too_many_failures()) return;
  }

  // A failing read of the attached file: the send fails, having written at
  // most a prefix of the package (nothing when the header read failed).
  const size_t reads = faulty_io::count(clean.log, Op::read);
  for (uint64_t i = 1; i <= reads; ++i) {
    const Plan plan{Fault::read_error_at, i, EIO};
    SCOPED_TRACE(plan.describe());
    const Sent s = sender.send(plan);
    EXPECT_GT(s.strikes, 0u);
    EXPECT_EQ(s.result, -1);
    EXPECT_TRUE(is_prefix(s.stream, clean.stream));
    if (i == 1) {
      EXPECT_TRUE(s.stream.empty()) << "bytes were written before the slots were ready";
    }
    ++runs;
    if (too_many_failures()) return;
  }
  std::printf(
      "[ faults   ] send: %zu faulty runs over %zu operations and %zu byte offsets, %d failed "
      "checks\n",
      runs, clean.log.size(), clean.stream.size(), failed_checks());
}

// ---- partial objects --------------------------------------------------------------

// A broken-off first piece of a "DFSC" object is gathered into a new
// partial-object file; then the rest of the object arrives whole as a
// second piece and completes it.
class Pieces {
 public:
  Pieces() : whole_(pattern_bytes(100000, 61)) {
    Bytes header = piece_file_bytes("DFSC", "02050000", whole_, 0, 0);
    ZUL_obj_header h;
    std::memcpy(&h, header.data(), sizeof h);
    char identity[18];
    int major = 0, minor = 0;
    ZUL_break_obj_header(&h, identity, 18, &major, &minor);
    char name[64];
    std::snprintf(name, sizeof name, "part_obj_%s%05d%05d", identity, major, minor);
    partial_ = name;
    partial16_ = platform::to_utf16(partial_);
  }

  struct Outcome {
    int gathered = -99, appended = -99, complete = 0;
    Files files;
    std::vector<Record> log;
    size_t phase_one_ops = 0;  // log entries made by the gathering
    uint64_t strikes = 0;
  };

  Outcome run(const Plan& plan) {
    for (const auto& [name, bytes] : directory_files()) std::remove(name.c_str());
    write_file("obj_0_piece", piece_file_bytes("DFSC", "02050000", whole_, 0, 40000));
    write_file("rest.obj", piece_file_bytes("DFSC", "02050000", whole_, 32768, 100000 - 32768));
    Outcome o;
    faulty_io::arm(plan);
    o.gathered = ZUL_chk_partial_obj_files(nullptr, u"obj_*");
    o.phase_one_ops = faulty_io::log().size();
    o.appended = ZUL_append_objdata_ff(u"rest.obj", partial16_.c_str(), 0, &o.complete);
    o.log = faulty_io::log();
    o.strikes = faulty_io::strikes();
    faulty_io::disarm();
    o.files = directory_files();
    return o;
  }

  const Bytes& whole() const { return whole_; }
  const std::string& partial() const { return partial_; }
  Bytes rest_file() const {
    return piece_file_bytes("DFSC", "02050000", whole_, 32768, 100000 - 32768);
  }

 private:
  Bytes whole_;
  std::string partial_;
  std::u16string partial16_;
};

TEST_F(IoFaults, PartialObjects) {
  Pieces pieces;
  const Pieces::Outcome clean = pieces.run({});
  ASSERT_EQ(clean.gathered, 0);
  ASSERT_EQ(clean.appended, 0);
  ASSERT_EQ(clean.complete, 1);
  const Bytes& complete_file = clean.files.at(pieces.partial());
  ASSERT_EQ(complete_file.size(), obj::kSize + 100000);
  ASSERT_TRUE(
      std::equal(pieces.whole().begin(), pieces.whole().end(), complete_file.begin() + obj::kSize));
  ASSERT_EQ(clean.files.size(), 2u);  // the partial-object file and the second piece

  size_t runs = 0;
  for (const Plan& plan : harmless_plans(clean.log)) {
    SCOPED_TRACE(plan.describe());
    const Pieces::Outcome o = pieces.run(plan);
    EXPECT_EQ(o.gathered, 0);
    EXPECT_EQ(o.appended, 0);
    EXPECT_EQ(o.complete, 1);
    EXPECT_EQ(o.files, clean.files);
    ++runs;
    if (too_many_failures()) return;
  }

  // Which phase an operation index of a kind belongs to.
  auto phase_of = [&](Op op, uint64_t index) {
    uint64_t seen = 0;
    for (size_t j = 0; j < clean.log.size(); ++j)
      if (clean.log[j].op == op && ++seen == index) return j < clean.phase_one_ops ? 1 : 2;
    return 0;
  };
  const Files rest_only{{"rest.obj", pieces.rest_file()}};

  // A write or a seek that fails drops the partial-object file.  In the
  // gathering the piece goes all the same, so the rest finds no file to
  // join and is refused; in the append the rest stays for another try.
  struct Kind {
    Fault fault;
    Op op;
    int error;
  };
  for (const Kind kind :
       {Kind{Fault::write_error_at, Op::write, ENOSPC}, Kind{Fault::write_error_at, Op::write, EIO},
        Kind{Fault::seek_error_at, Op::seek, EIO}}) {
    const size_t n = faulty_io::count(clean.log, kind.op);
    for (uint64_t i = 1; i <= n; ++i) {
      const Plan plan{kind.fault, i, kind.error};
      SCOPED_TRACE(plan.describe());
      const Pieces::Outcome o = pieces.run(plan);
      EXPECT_GT(o.strikes, 0u);
      EXPECT_EQ(o.complete, 0);
      EXPECT_EQ(o.appended, -1);
      EXPECT_EQ(o.gathered, phase_of(kind.op, i) == 1 ? -1 : 0);
      EXPECT_EQ(o.files, rest_only);
      ++runs;
      if (too_many_failures()) return;
    }
  }

  // A read that fails: whatever the step, every file left is sound and the
  // partial-object file, if any, holds only the object's own bytes.
  const size_t reads = faulty_io::count(clean.log, Op::read);
  for (uint64_t i = 1; i <= reads; ++i) {
    const Plan plan{Fault::read_error_at, i, EIO};
    SCOPED_TRACE(plan.describe());
    const Pieces::Outcome o = pieces.run(plan);
    EXPECT_GT(o.strikes, 0u);
    EXPECT_TRUE(o.gathered == 0 || o.gathered == -1) << o.gathered;
    EXPECT_TRUE(o.appended == 0 || o.appended == -1) << o.appended;
    for (const auto& [name, bytes] : o.files) {
      if (name == "rest.obj") {
        EXPECT_EQ(bytes, pieces.rest_file());
      } else if (name == "obj_0_piece") {
        EXPECT_EQ(bytes, piece_file_bytes("DFSC", "02050000", pieces.whole(), 0, 40000));
      } else {
        ASSERT_EQ(name, pieces.partial());
        ASSERT_GE(bytes.size(), obj::kSize);
        ZUL_obj_header h;
        std::memcpy(&h, bytes.data(), sizeof h);
        EXPECT_EQ(ZUL_verify_object_hdr(&h), 0);
        EXPECT_EQ(h.total_len, 100000u);
        ASSERT_LE(size_t(h.payload_len), bytes.size() - obj::kSize);
        EXPECT_TRUE(std::equal(bytes.begin() + obj::kSize,
                               bytes.begin() + obj::kSize + h.payload_len, pieces.whole().begin()));
        EXPECT_EQ(o.complete, h.payload_len == 100000u ? 1 : 0);
      }
    }
    ++runs;
    if (too_many_failures()) return;
  }
  std::printf(
      "[ faults   ] partial objects: %zu faulty runs over %zu operations, %d failed checks\n", runs,
      clean.log.size(), failed_checks());
}

}  // namespace
}  // namespace zul::test
