// Where pack and unpack write (regular files, links, FIFOs, devices,
// standard output), --no-clobber, '-' for standard input, and saved
// packages taken apart by extract.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "cli_harness.h"
#include "support/test_support.h"
#include "tool_files.h"

namespace fs = std::filesystem;

namespace zul::test {
namespace {

using nlohmann::json;

// Everything written to the FIFO at PATH until its writer closes it.
class FifoReader {
 public:
  // Opening a FIFO for reading blocks until a writer opens it, so the open and the reads run on
  // their own thread and the constructor returns at once. The FIFO is made before the thread
  // starts, so that the open finds it.
  explicit FifoReader(const std::string& path) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    thread_ = std::thread([this, path] {
      int fd = ::open(path.c_str(), O_RDONLY);
      uint8_t buf[4096];
      // read returns 0 once the writer has closed its end, which ends the loop. If the open
      // failed, nothing is read and bytes_ stays empty.
      for (ssize_t n; fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0;) bytes_.insert(bytes_.end(), buf, buf + n);
      if (fd >= 0) ::close(fd);
    });
  }
  // Call this once, before the reader is destroyed: join waits for the writer to close, which also
  // makes bytes_ complete and free of races. A std::thread that is still joinable when destroyed
  // ends the process.
  std::vector<uint8_t> finish() {
    thread_.join();
    return bytes_;
  }

 private:
  std::thread thread_;
  std::vector<uint8_t> bytes_;
};

// Gives each test the raw bytes in "plain" and the same bytes packed as a DFSA object in "object".
// A failed pack is fatal in SetUp, so the test body does not run without its input.
class Outputs : public ::testing::Test {
 protected:
  void SetUp() override {
    content_ = pattern_bytes(70000, 5);
    write_file("plain", content_);
    ASSERT_EQ(run_zul({"pack", "-t", "DFSA", "plain", "object"}).exit_code, 0);
  }
  TempDir dir_;
  std::vector<uint8_t> content_;
};

TEST_F(Outputs, EachKindOfOutIsWrittenAsItsKindWants) {
  // One kind of destination: prepare runs just before the unpack and check just after it, so a
  // case sets up only its own files.
  struct Case {
    const char* what;
    std::function<void()> prepare;
    const char* out;
    std::function<void(const CliResult&)> check;
  };
  std::vector<uint8_t> content = content_;
  // Shared by the FIFO case's prepare and check, which capture it by reference; it has to outlive
  // the loop that calls them.
  std::unique_ptr<FifoReader> fifo;
  // Making a device node usually needs privileges. Where mknod fails, the device case is left out
  // and the test does not fail.
  const bool have_device = ::mknod("null", S_IFCHR | 0666, makedev(1, 3)) == 0;
  std::vector<Case> cases = {
      {"missing file", [] {}, "new.bin", [&](const CliResult&) { EXPECT_EQ(read_file("new.bin"), content); }},
      {"existing longer file", [] { write_text("old.bin", std::string(100000, 'x')); }, "old.bin",
       [&](const CliResult&) { EXPECT_EQ(read_file("old.bin"), content); }},
      {"symbolic link to a file",
       [] {
         write_text("target.bin", "old");
         fs::create_symlink("target.bin", "link.bin");
       },
       "link.bin",
       [&](const CliResult&) {
         // The link must survive and its target change: output goes through the link, and does not
         // replace it with a regular file.
         EXPECT_TRUE(fs::is_symlink("link.bin"));
         EXPECT_EQ(read_file("target.bin"), content);
       }},
      {"dangling symbolic link", [] { fs::create_symlink("made.bin", "dangling.bin"); }, "dangling.bin",
       [&](const CliResult&) {
         // The link's target does not exist beforehand, so writing through the link has to create
         // made.bin.
         EXPECT_TRUE(fs::is_symlink("dangling.bin"));
         EXPECT_EQ(read_file("made.bin"), content);
       }},
      {"FIFO", [&] { fifo = std::make_unique<FifoReader>("pipe"); }, "pipe",
       [&](const CliResult&) {
         // finish comes first because it waits for all the bytes; the second check shows that the
         // FIFO was not replaced by a regular file.
         EXPECT_EQ(fifo->finish(), content);
         EXPECT_TRUE(fs::is_fifo("pipe"));
       }},
      {"standard output", [] {}, "-",
       [&](const CliResult& r) {
         // The content takes standard output, so the report has to go to standard error; text
         // mixed into the output would break this comparison.
         EXPECT_EQ(std::vector<uint8_t>(r.out.begin(), r.out.end()), content);
         EXPECT_NE(r.err.find("70000 content bytes written to -"), std::string::npos) << r.err;
       }},
  };
  if (have_device)
    cases.push_back({"character device", [] {}, "null", [](const CliResult&) {
                       // Bytes written to the null device cannot be read back, so only the exit
                       // code and the node's type are checked.
                       struct stat st {};
                       ASSERT_EQ(::stat("null", &st), 0);
                       EXPECT_TRUE(S_ISCHR(st.st_mode));
                     }});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    CliResult r = run_zul({"unpack", "object", c.out});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    c.check(r);
    EXPECT_TRUE(list_files(".").empty());  // no temporary file left beside it
  }

  // A directory is none of these.
  fs::create_directory("adir");
  CliResult r = run_zul({"unpack", "object", "adir"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("adir: is a directory"), std::string::npos) << r.err;
}

TEST_F(Outputs, NoClobberRefusesAnExistingOut) {
  write_text("taken", "keep me");
  fs::create_symlink("taken", "link");
  // Covers both spellings of the option and both commands. The destination is last in each list,
  // so args.back() is the name the message must give, "link" and not its target in the second
  // case.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"unpack", "--no-clobber", "object", "taken"},
           {"unpack", "-n", "object", "link"},
           {"pack", "--no-clobber", "-t", "DFSA", "plain", "taken"}}) {
    SCOPED_TRACE(args[0] + " " + args.back());
    CliResult r = run_zul(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(args.back() + ": exists; not replaced (--no-clobber)"), std::string::npos) << r.err;
    // All three cases lead to "taken", the second through the link, so this one file shows whether
    // any of them wrote.
    EXPECT_EQ(read_file("taken"), std::vector<uint8_t>({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
  }
  CliResult r = run_zul({"unpack", "--no-clobber", "object", "fresh"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_file("fresh"), content_);
}

// '-' reads standard input and writes standard output, through a pipe both.
TEST_F(Outputs, DashIsStandardInputAndOutput) {
  // The last argument names the file fed to standard input. Type and version match the named pack
  // below, so the two objects can be compared byte for byte.
  CliResult packed = run_zul({"pack", "-t", "DFSA", "--version", "v1", "-", "-"}, {}, 60, "plain");
  ASSERT_EQ(packed.exit_code, 0) << packed.err;
  EXPECT_NE(packed.err.find("standard input: DFSA object"), std::string::npos) << packed.err;
  write_file("streamed.obj", std::vector<uint8_t>(packed.out.begin(), packed.out.end()));
  CliResult named = run_zul({"pack", "-t", "DFSA", "--version", "v1", "plain", "named.obj"});
  ASSERT_EQ(named.exit_code, 0) << named.err;
  EXPECT_EQ(read_file("streamed.obj"), read_file("named.obj"));

  CliResult unpacked = run_zul({"unpack", "-", "back"}, {}, 60, "streamed.obj");
  ASSERT_EQ(unpacked.exit_code, 0) << unpacked.err;
  EXPECT_EQ(read_file("back"), content_);
  // Raw content is not an object: the message must name the source as standard input, and the
  // destination must not be created.
  CliResult inspected = run_zul({"unpack", "-", "never"}, {}, 60, "plain");
  EXPECT_EQ(inspected.exit_code, 1);
  EXPECT_NE(inspected.err.find("standard input: "), std::string::npos) << inspected.err;
  EXPECT_FALSE(file_exists("never"));
}

// A saved package: unpack says what it is, extract takes it apart, with
// or without the HTTP head curl -i keeps.
TEST_F(Outputs, ExtractWritesTheObjectsOfASavedPackage) {
  // The package made here holds two objects: a ZULC one carrying the Job=7 parameter, then the
  // attached DFSA object. The checks below rely on that order.
  CliResult saved = run_zul({"fetch", "--attach", "object", "--param", "Job=7", "--save-request", "request.pkg",
                             "http://127.0.0.1:9"});
  ASSERT_EQ(saved.exit_code, 0) << saved.err;
  std::vector<uint8_t> body = read_file("request.pkg");
  // The blank line ends the head, and Content-Length counts the package bytes alone. body itself
  // stays without a head for the truncation case.
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  std::vector<uint8_t> with_head(head.begin(), head.end());
  with_head.insert(with_head.end(), body.begin(), body.end());
  write_file("response.raw", with_head);

  for (const char* package : {"request.pkg", "response.raw"}) {
    SCOPED_TRACE(package);
    CliResult u = run_zul({"unpack", package, "out"});
    EXPECT_EQ(u.exit_code, 1);
    EXPECT_NE(u.err.find(std::string(package) + ": a package"), std::string::npos) << u.err;
    EXPECT_NE(u.err.find("zul extract"), std::string::npos) << u.err;

    // Each package gets its own directory, such as request.pkg.d, so the second round cannot pass
    // on files left by the first.
    const std::string dir = std::string(package) + ".d";
    CliResult e = run_zul({"extract", package, dir, "--unpack", "--json"});
    ASSERT_EQ(e.exit_code, 0) << e.err;
    json objects = parse_json(e.out)["objects"];
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[0]["type"], "ZULC");
    EXPECT_EQ(objects[1]["type"], "DFSA");
    // Names join the object's two-digit position and its type. The .obj file is the object as
    // packed, and the .bin file that --unpack adds is its content.
    EXPECT_EQ(read_file(dir + "/01_DFSA.obj"), read_file("object"));
    EXPECT_EQ(read_file(dir + "/01_DFSA.bin"), content_);
    std::vector<uint8_t> command = read_file(dir + "/00_ZULC.bin");
    EXPECT_NE(std::string(command.begin(), command.end()).find("Job=7"), std::string::npos);
  }

  // Cutting 500 bytes off the end damages only the last object, number 1. Object 0 is still whole
  // and is extracted, while no file may appear for the cut one, even though the command fails.
  body.resize(body.size() - 500);
  write_file("cut.pkg", body);
  CliResult cut = run_zul({"extract", "cut.pkg", "cut.d"});
  EXPECT_EQ(cut.exit_code, 1);
  EXPECT_NE(cut.err.find("cut.pkg: truncated in the payload of object 1"), std::string::npos) << cut.err;
  EXPECT_TRUE(file_exists("cut.d/00_ZULC.obj"));
  EXPECT_FALSE(file_exists("cut.d/01_DFSA.obj"));
  CliResult not_one = run_zul({"extract", "plain", "x.d"});
  EXPECT_EQ(not_one.exit_code, 1);
  EXPECT_NE(not_one.err.find("plain: not a package"), std::string::npos) << not_one.err;
}

}  // namespace
}  // namespace zul::test
