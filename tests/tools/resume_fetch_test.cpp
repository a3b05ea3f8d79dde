// Resuming interrupted downloads end to end: a relay on loopback cuts the
// service's answer after a number of bytes, `zul fetch` keeps what came,
// and `zul fetch --resume` asks the service for the rest and completes it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <zul.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "cli_harness.h"
#include "relay.h"
#include "support/test_support.h"
#include "tool_files.h"

namespace fs = std::filesystem;

namespace zul::test {
namespace {

class ResumeFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory("root");
    content_ = pattern_bytes(300000, 9);
    write_file("signatures.plain", content_);
    ASSERT_EQ(run_zul({"pack", "-t", "DFSC", "signatures.plain", "root/signatures.obj"}).exit_code, 0);
    fs::create_directory("tmp");
    port_ = free_port();
    service_ = std::make_unique<Background>(
        zul_path(), std::vector<std::string>{"serve", "--root", "root", "--port", std::to_string(port_)},
        Env{{"TMPDIR", fs::absolute("tmp").string()}});
    ASSERT_TRUE(service_->wait_for_output(" on 127.0.0.1:")) << service_->err();
  }
  std::string url(uint16_t port) const { return "http://127.0.0.1:" + std::to_string(port); }

  TempDir dir_;
  std::vector<uint8_t> content_;
  uint16_t port_ = 0;
  std::unique_ptr<Background> service_;
};

TEST_F(ResumeFetch, CutTransfersAreCompletedFromWhereTheyStopped) {
  // Cuts inside the first payload block, after several blocks, near the end.
  for (size_t cut : {2000u, 20000u, 120000u, 290000u}) {
    SCOPED_TRACE(cut);
    const std::string out = "got" + std::to_string(cut);
    Listener relay;
    std::thread cutter([&] { relay_once(relay, port_, cut); });
    CliResult first = run_zul({"fetch", url(relay.port), "--no-proxy", "--out", out});
    cutter.join();
    ASSERT_NE(first.exit_code, 0) << first.out << first.err;
    // The hint that applies to the type, never the manual gather.
    EXPECT_NE(first.err.find("(DFSC), resumable: zul fetch --resume " + url(relay.port) + " --out " + out),
              std::string::npos)
        << first.err;
    EXPECT_EQ(first.err.find("gather"), std::string::npos) << first.err;

    CliResult resumed = run_zul({"fetch", url(port_), "--no-proxy", "--out", out, "--resume", "--unpack"});
    ASSERT_EQ(resumed.exit_code, 0) << resumed.out << resumed.err;
    EXPECT_NE(resumed.out.find(": complete"), std::string::npos) << resumed.out;
    std::vector<std::string> unpacked;
    for (const auto& e : fs::directory_iterator(out))
      if (e.path().extension() == ".bin") unpacked.push_back(e.path().string());
    ASSERT_EQ(unpacked.size(), 1u) << resumed.out;
    EXPECT_EQ(read_file(unpacked[0]), content_);
  }
}

TEST_F(ResumeFetch, ResumeRequestsTheServiceCannotAnswer) {
  // A directory with nothing to resume, and an object the service lacks.
  CliResult nothing = run_zul({"fetch", url(port_), "--no-proxy", "--out", "empty", "--resume"});
  EXPECT_EQ(nothing.exit_code, 0) << nothing.err;
  EXPECT_NE(nothing.out.find("nothing to resume"), std::string::npos) << nothing.out;

  Listener relay;
  std::thread cutter([&] { relay_once(relay, port_, 50000); });
  ASSERT_NE(run_zul({"fetch", url(relay.port), "--no-proxy", "--out", "got"}).exit_code, 0);
  cutter.join();
  // The service looks at its root again once a second has passed.
  fs::remove("root/signatures.obj");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  CliResult r = run_zul({"fetch", url(port_), "--no-proxy", "--out", "got", "--resume"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("UnknownObject"), std::string::npos) << r.out << r.err;
}

// Ctrl-C in the middle of a download: the fetch ends at once (exit 130)
// and says what it kept.  A resumable object's file stays, with its size
// and the command that completes it; another type's file is deleted.
TEST_F(ResumeFetch, InterruptSaysWhatWasKept) {
  struct Case {
    const char* type;
    bool resumable;
  };
  for (const Case c : {Case{"DFSC", true}, Case{"DFSA", false}}) {
    SCOPED_TRACE(c.type);
    const std::string root = std::string("root_") + c.type;
    fs::create_directory(root);
    ASSERT_EQ(run_zul({"pack", "-t", c.type, "signatures.plain", root + "/one.obj"}).exit_code, 0);
    const uint16_t port = free_port();
    Background service(zul_path(), {"serve", "--root", root, "--port", std::to_string(port)},
                       Env{{"TMPDIR", fs::absolute("tmp").string()}});
    ASSERT_TRUE(service.wait_for_output(" on 127.0.0.1:")) << service.err();

    const std::string out = std::string("cut_") + c.type;
    Listener relay;
    std::thread staller([&] { relay_once(relay, port, 100000, true); });
    Background fetch(zul_path(), {"fetch", url(relay.port), "--no-proxy", "--out", out});
    // Waits (at most ten seconds) until the first bytes of the object are on disk.
    std::string file;
    for (int i = 0; i < 500 && file.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::error_code ec;
      for (auto it = fs::directory_iterator(out, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (it->path().filename().string().rfind("obj_", 0) == 0 && fs::file_size(it->path(), ec) > 16384)
          file = it->path().string();
    }
    if (file.empty()) fetch.send_signal(SIGKILL);
    if (file.empty()) staller.join();
    ASSERT_FALSE(file.empty());
    const auto t0 = std::chrono::steady_clock::now();
    fetch.send_signal(SIGINT);
    EXPECT_EQ(fetch.wait(10), 130) << fetch.err();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    staller.join();
    const std::string err = fetch.err();
    EXPECT_NE(err.find("zul fetch: interrupted; " + file + ": "), std::string::npos) << err;
    if (c.resumable) {
      ASSERT_TRUE(fs::exists(file));
      EXPECT_NE(err.find(": " + std::to_string(fs::file_size(file)) +
                         " bytes of 300136 (DFSC), resumable: zul fetch --resume " + url(relay.port) + " --out " + out),
                std::string::npos)
          << err;
    } else {
      EXPECT_FALSE(fs::exists(file));
      EXPECT_NE(err.find(" bytes of 300136 (DFSA), not resumable: deleted"), std::string::npos) << err;
    }
    EXPECT_EQ(err.find("gather"), std::string::npos) << err;
  }
}

// The header of the object file PATH.
ZUL_obj_header header_of_file(const std::string& path) {
  ZUL_obj_header h{};
  const std::vector<uint8_t> bytes = read_file(path);
  if (bytes.size() >= sizeof h) std::memcpy(&h, bytes.data(), sizeof h);
  return h;
}

// Objects that `zul pack` makes have an empty package version, so their
// identity reads as empty and two of one type packed in the same minute
// share it and their versions: the service tells them apart by type,
// whole length and content checksum, and never answers with a guess.
TEST_F(ResumeFetch, ObjectsWhoseIdentityReadsEmptyAreToldApart) {
  fs::create_directory("two");
  fs::copy_file("root/signatures.obj", "two/signatures.obj");
  write_file("other.plain", pattern_bytes(100000, 10));
  ASSERT_EQ(run_zul({"pack", "-t", "DFSC", "other.plain", "two/other.obj"}).exit_code, 0);
  const ZUL_obj_header mine = header_of_file("two/signatures.obj");
  const ZUL_obj_header other = header_of_file("two/other.obj");
  char identity[18] = {}, other_identity[18] = {};
  int major = -1, minor = -1, other_major = -2, other_minor = -2;
  ZUL_break_obj_header(&mine, identity, 18, &major, &minor);
  ZUL_break_obj_header(&other, other_identity, 18, &other_major, &other_minor);
  ASSERT_STREQ(identity, "");
  ASSERT_STREQ(other_identity, "");
  ASSERT_EQ(major, other_major);
  ASSERT_EQ(minor, other_minor);

  const uint16_t port = free_port();
  Background service(zul_path(), {"serve", "--root", "two", "--port", std::to_string(port)},
                     Env{{"TMPDIR", fs::absolute("tmp").string()}});
  ASSERT_TRUE(service.wait_for_output(" on 127.0.0.1:")) << service.err();
  auto hex = [](uint32_t v) {
    char t[9];
    std::snprintf(t, sizeof t, "%08x", unsigned(v));
    return std::string(t);
  };
  struct Case {
    const char* what;
    std::optional<ZUL_obj_header> names;  // type, length and checksum of this one
    uint32_t crc_change;                  // added to its checksum
    const char* answer;
  };
  const Case cases[] = {
      {"the larger object", mine, 0, "OK"},
      {"the smaller object", other, 0, "OK"},
      {"identity and versions only", std::nullopt, 0, "AmbiguousObject"},
      {"a checksum of neither", mine, 1, "UnknownObject"},
  };
  ZUL_initialize();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KT_conn conn{};
    ASSERT_EQ(KT_connect(u"127.0.0.1", port, &conn, 10, 0, 0), 1);
    ZUL_request request;
    ZUL_init_request_for_sending(&request, "Update", "2.0");
    // The list keeps the pointers: the texts live to the end of the exchange.
    const std::string version = std::to_string(major) + "." + std::to_string(minor);
    const std::string type = c.names ? std::string(c.names->type, 4) : "";
    const std::string length = c.names ? std::to_string(c.names->payload_len) : "";
    const std::string crc = c.names ? hex(c.names->payload_crc + c.crc_change) : "";
    ZUL_set_param(&request.params, "ResumeIdentity", "");
    ZUL_set_param(&request.params, "ResumeVersion", version.c_str());
    ZUL_set_param(&request.params, "ResumeFrom", "1000");
    if (c.names) {
      ZUL_set_param(&request.params, "ResumeType", type.c_str());
      ZUL_set_param(&request.params, "ResumeLength", length.c_str());
      ZUL_set_param(&request.params, "ResumeCrc", crc.c_str());
    }
    ZUL_response response;
    ZUL_init_response(&response);
    ASSERT_EQ(ZUL_send_n_recv(&conn, &request, &response), 0) << service.err();
    const char* answer = ZUL_get_param(&response.params, "Response");
    EXPECT_STREQ(answer ? answer : "", c.answer);
    int pieces = 0;
    for (int i = 0; i < response.object_count; ++i) {
      const ZUL_obj_header& h = response.objects[i].header;
      if (std::memcmp(h.type, "DFSC", 4) != 0) continue;
      ++pieces;
      // The piece of the object asked for, from the offset asked for.
      EXPECT_EQ(h.piece_offset, 1000u);
      EXPECT_EQ(h.total_len, c.names->payload_len);
      EXPECT_EQ(h.payload_crc, c.names->payload_crc);
      if (response.objects[i].file_name[0] != 0) ZUL_delete_file(response.objects[i].file_name);
    }
    EXPECT_EQ(pieces, std::string(c.answer) == "OK" ? 1 : 0);
    ZUL_clear_request(&request);
    ZUL_clear_response(&response);
    KT_close(&conn);
  }
  ZUL_cleanup();
}

}  // namespace
}  // namespace zul::test
