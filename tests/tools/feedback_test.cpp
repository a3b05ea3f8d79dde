// What the commands say beside their results: the progress bar on a
// terminal (its frames, their order, the 100% at the end), nothing of it
// off a terminal or with --no-progress or -q, and -q leaving only errors
// in every command.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "cli_harness.h"
#include "support/test_support.h"
#include "tool_files.h"

namespace fs = std::filesystem;

namespace zul::test {
namespace {

struct Frame {
  std::string text;
  int percent;
};

// The bar's frames in what a terminal received: the pieces between
// carriage returns and newlines that hold "] NN%".
std::vector<Frame> frames_of(const std::string& err) {
  std::vector<Frame> frames;
  size_t start = 0;
  while (start <= err.size()) {
    size_t end = err.find_first_of("\r\n", start);
    if (end == std::string::npos) end = err.size();
    const std::string piece = err.substr(start, end - start);
    start = end + 1;
    const size_t close = piece.find("] ");
    if (close == std::string::npos) continue;
    const size_t digits = piece.find_first_not_of(' ', close + 1);
    const size_t sign = digits == std::string::npos ? digits : piece.find('%', digits);
    if (sign == std::string::npos || sign == digits || sign - digits > 3 ||
        piece.find_first_not_of("0123456789", digits) != sign)
      continue;
    frames.push_back({piece, std::stoi(piece.substr(digits, sign - digits))});
  }
  return frames;
}

class Feedback : public ::testing::Test {
 protected:
  void SetUp() override {
    content_ = pattern_bytes(12 << 20, 5);
    write_file("big.plain", content_);
    ASSERT_EQ(run_zul({"pack", "-t", "DFSC", "big.plain", "big.obj"}).exit_code, 0);
    fs::create_directory("root");
    fs::copy_file("big.obj", "root/big.obj");
    // A plain file the manifest does not list: serve warns that it skips it.
    write_text("root/stray.txt", "not listed");
    fs::create_directory("tmp");
    // A root whose object serve packs from a plain file at start.
    fs::create_directory("plainroot");
    fs::copy_file("big.plain", "plainroot/big.plain");
    write_text("plainroot/manifest.json", R"({"big.plain": "DFSC"})");
  }

  Env tmp_env() const { return {{"TMPDIR", fs::absolute("tmp").string()}}; }

  std::unique_ptr<Background> serve(uint16_t& port, std::vector<std::string> extra = {},
                                    const std::string& root = "root") {
    port = free_port();
    std::vector<std::string> args = {"serve", "--root", root, "--port", std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    auto s = std::make_unique<Background>(zul_path(), args, tmp_env());
    EXPECT_TRUE(wait_for_port(port)) << s->err();
    return s;
  }

  TempDir dir_;
  std::vector<uint8_t> content_;
};

// Each long phase draws frames that name the work, the object and its
// type, count bytes against a total with a rate, never step back and end
// at 100%.
TEST_F(Feedback, EveryLongPhaseDrawsABarThatEndsAtOneHundredPercent) {
  uint16_t port = 0;
  auto service = serve(port);
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  struct Phase {
    std::string word;  // every frame of the phase starts with it
    std::string last;  // the 100% frame names the object and its type so
  };
  struct Case {
    std::vector<std::string> args;
    std::vector<Phase> phases;  // each must draw its bar, in this order
    StopWhen stop;              // for serve: stopped once it serves
  };
  const StopWhen serving = [](const CliResult& r) { return r.err.find("serving ") != std::string::npos; };
  const Case cases[] = {
      {{"pack", "-t", "DFSC", "big.plain", "again.obj"}, {{"packing ", "packing big.plain (DFSC) ["}}, {}},
      {{"unpack", "big.obj", "big.out"}, {{"unpacking ", "unpacking big.obj (DFSC) ["}}, {}},
      {{"fetch", url, "--no-proxy", "--out", "got", "--unpack"},
       {{"receiving", "receiving obj_1_"}, {"unpacking ", "unpacking obj_1_"}},
       {}},
      {{"serve", "--root", "plainroot", "--port", "0"}, {{"packing ", "packing big.plain (DFSC) ["}}, serving},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    CliResult r = run_zul_on_terminal(c.args, tmp_env(), 60, c.stop);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<Frame> frames = frames_of(r.err);
    size_t at = 0;
    for (const auto& phase : c.phases) {
      SCOPED_TRACE(phase.word);
      const size_t first = at;
      while (at < frames.size() && frames[at].text.rfind(phase.word, 0) == 0) ++at;
      ASSERT_GT(at, first) << r.err;
      for (size_t i = first + 1; i < at; ++i) EXPECT_LE(frames[i - 1].percent, frames[i].percent) << r.err;
      const std::string& last = frames[at - 1].text;
      EXPECT_EQ(frames[at - 1].percent, 100) << last;
      EXPECT_EQ(last.rfind(phase.last, 0), 0u) << last;
      EXPECT_NE(last.find("(DFSC)"), std::string::npos) << last;
      EXPECT_NE(last.find("12.0 MiB/12.0 MiB"), std::string::npos) << last;
      EXPECT_NE(last.find("/s"), std::string::npos) << last;
    }
    EXPECT_EQ(at, frames.size()) << r.err;
  }
}

// The bar is for people at a terminal: not drawn into a pipe, nor with
// --no-progress; -q leaves standard error empty on success.
TEST_F(Feedback, NoBarOffATerminalOrWhenTurnedOff) {
  uint16_t port = 0;
  auto service = serve(port);
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  const std::vector<std::vector<std::string>> commands = {
      {"pack", "-t", "DFSC", "big.plain", "again.obj"},
      {"unpack", "big.obj", "big.out"},
      {"fetch", url, "--no-proxy", "--out", "got", "--unpack"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    CliResult piped = run_zul(args);
    ASSERT_EQ(piped.exit_code, 0) << piped.err;
    EXPECT_TRUE(frames_of(piped.err).empty()) << piped.err;
    EXPECT_EQ(piped.err.find('\r'), std::string::npos) << piped.err;
    for (const char* off : {"--no-progress", "-q"}) {
      SCOPED_TRACE(off);
      std::vector<std::string> with = args;
      with.push_back(off);
      CliResult r = run_zul_on_terminal(with);
      ASSERT_EQ(r.exit_code, 0) << r.err;
      EXPECT_TRUE(frames_of(r.err).empty()) << r.err;
      if (std::string(off) == "-q") {
        EXPECT_EQ(r.err, "");
      }
    }
  }
  // serve's packing at start: it stops by itself after one connection
  // (with -q it says nothing that a stop could wait for).
  uint16_t plain_port = 0;
  auto piped = serve(plain_port, {}, "plainroot");
  EXPECT_EQ(piped->stop(), 0);
  EXPECT_NE(piped->err().find("serving 1 object"), std::string::npos) << piped->err();
  EXPECT_TRUE(frames_of(piped->err()).empty()) << piped->err();
  EXPECT_EQ(piped->err().find('\r'), std::string::npos) << piped->err();
  for (const char* off : {"--no-progress", "-q"}) {
    SCOPED_TRACE(std::string("serve ") + off);
    const uint16_t p = free_port();
    bool connected = false;
    const StopWhen connect_once = [p, &connected](const CliResult&) {
      if (!connected) {
        const int fd = connect_loopback(p);
        connected = fd >= 0;
        if (connected) ::close(fd);
      }
      return false;  // no signal: --max-requests ends it
    };
    CliResult r = run_zul_on_terminal(
        {"serve", "--root", "plainroot", "--port", std::to_string(p), "--max-requests", "1", off}, tmp_env(), 60,
        connect_once);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(frames_of(r.err).empty()) << r.err;
    if (std::string(off) == "-q") {
      EXPECT_EQ(r.err.find("packing"), std::string::npos) << r.err;
    }
  }
}

// -q in every command: success says nothing on standard error (warnings
// and the library's lines included), results still print, and an error
// still shows.  -v and --no-progress are accepted everywhere too.
TEST_F(Feedback, QuietLeavesOnlyErrorsInEveryCommand) {
  ASSERT_EQ(run_zul({"fetch", "--attach", "big.obj", "--save-request", "request.pkg", "http://127.0.0.1:9"}).exit_code,
            0);
  uint16_t port = 0;
  auto service = serve(port);
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  struct Case {
    std::vector<std::string> args;
    bool says_something;  // without -q, standard error is not empty
  };
  const Case cases[] = {
      {{"inspect", "big.obj"}, false},
      {{"pack", "-t", "DFSC", "big.plain", "-"}, true},  // the report goes to standard error
      {{"unpack", "big.obj", "-"}, true},
      {{"extract", "request.pkg", "extracted"}, false},
      {{"fetch", url, "--no-proxy", "--out", "got"}, true},  // the library's start-up line
      {{"partial", "gather", "obj_*", "--dir", "got"}, false},
      {{"partial", "resume", "--from-object", "big.obj"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    CliResult plain = run_zul(c.args);
    EXPECT_NE(plain.exit_code, -1);
    if (c.says_something) {
      EXPECT_NE(plain.err, "");
    }
    for (const char* flag : {"-v", "--no-progress"}) {
      std::vector<std::string> with = c.args;
      with.push_back(flag);
      EXPECT_EQ(run_zul(with).exit_code, plain.exit_code) << flag;
    }
    std::vector<std::string> quiet = c.args;
    quiet.push_back("-q");
    CliResult q = run_zul(quiet);
    EXPECT_EQ(q.exit_code, plain.exit_code);
    if (plain.exit_code == 0) {
      EXPECT_EQ(q.err, "");
    }
    EXPECT_EQ(q.out.size(), plain.out.size());
  }
  // Errors stay.
  CliResult missing = run_zul({"unpack", "-q", "no-such.obj", "x"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("no-such.obj"), std::string::npos);

  // serve -q: no start-up listing, no warning (the stray plain file) and
  // no closing line; the access log (the service's record, not a
  // message) stays.
  service->stop();
  auto quiet = serve(port, {"-q"});
  EXPECT_EQ(run_zul({"fetch", "http://127.0.0.1:" + std::to_string(port), "--no-proxy", "--out", "got2", "-q"}).exit_code, 0);
  EXPECT_EQ(quiet->stop(), 0);
  const std::string log = quiet->err();
  EXPECT_NE(log.find("-> 200 OK"), std::string::npos) << log;
  for (const char* said : {"serving", "stray", "stopped", "Initializing"})
    EXPECT_EQ(log.find(said), std::string::npos) << said << "\n" << log;
}

// -v where the network is involved: the HTTP status and the road taken.
TEST_F(Feedback, VerboseFetchShowsStatusAndRoad) {
  uint16_t port = 0;
  auto service = serve(port);
  const std::string target = "127.0.0.1:" + std::to_string(port);
  CliResult r = run_zul({"fetch", "http://" + target, "--no-proxy", "--out", "got", "-v"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("road: direct to " + target), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("HTTP status 200"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace zul::test
