// zul inspect, pack and unpack end to end, with their failures, and the
// command-line contract shared by every subcommand (help, usage errors).
#include <gtest/gtest.h>

#include <filesystem>

#include "container/object_types.h"
#include "support/test_support.h"
#include "cli_harness.h"
#include "tool_files.h"

namespace zul::test {
namespace {

using nlohmann::json;

// Each size goes through pack and then unpack, and the result must equal the input byte for byte.
// The object length that pack reports is checked on the way, so a padding mistake shows up even if
// unpack would tolerate it.
TEST(ZulPackUnpack, RoundTripRestoresContentOfEverySize) {
  TempDir dir;
  // Empty, one block exactly, a partial block, more than one unpack chunk.
  for (size_t size : {size_t(0), size_t(8), size_t(13), size_t(10000), size_t(200001)}) {
    SCOPED_TRACE(size);
    // The second argument changes with the size, and the added 1 keeps it from being 0 for the
    // empty file.
    std::vector<uint8_t> content = pattern_bytes(size, uint32_t(size) + 1);
    write_file("plain", content);
    CliResult packed = run_zul({"pack", "--type", "DFSA", "plain", "object", "--json"});
    // ASSERT rather than EXPECT, because after a failed pack there would be no JSON to parse and
    // no object to unpack.
    ASSERT_EQ(packed.exit_code, 0) << packed.err;
    json p = parse_json(packed.out);
    EXPECT_EQ(p["content_len"], size);
    // A 128-byte header, the content, then 1 to 8 bytes of padding. Content that already fills its
    // last block gains a whole extra one: size 0 gives 136, 8 gives 144, 13 also gives 144 (3
    // bytes of padding), and 200001 gives 200136.
    EXPECT_EQ(p["object_len"], 128 + size + 8 - size % 8);
    CliResult unpacked = run_zul({"unpack", "object", "back"});
    ASSERT_EQ(unpacked.exit_code, 0) << unpacked.err;
    EXPECT_EQ(read_file("back"), content);
  }
}

TEST(ZulPackUnpack, HeaderCarriesTypeDescriptionAndVersion) {
  TempDir dir;
  write_text("plain", "entitlement record\n");
  // No description or version is given here, so this object shows the defaults, while the next one
  // sets both explicitly.
  ASSERT_EQ(run_zul({"pack", "-t", "QAPS", "plain", "default.obj"}).exit_code, 0);
  ASSERT_EQ(run_zul({"pack", "-t", "CTRA", "--description", "my record", "--version", "01002xyz", "plain", "given.obj"})
                .exit_code,
            0);
  CliResult r = run_zul({"inspect", "--json", "default.obj", "given.obj"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json j = parse_json(r.out);
  // The results are indexed below, so the count must hold first. They come in the order of the
  // arguments: default.obj, then given.obj.
  ASSERT_EQ(j.size(), 2u);
  json d = j[0]["header"];
  EXPECT_EQ(j[0]["kind"], "object");
  EXPECT_EQ(d["type"], "QAPS");
  EXPECT_EQ(d["description"], "Entitlement Details");
  EXPECT_EQ(d["flags"], ZUL_OBJ_ENCIPHERED);
  EXPECT_EQ(d["header_len"], 128);
  EXPECT_TRUE(d["checksum_ok"]);
  // The default version is 20 decimal digits. Only the first ten are pinned to zero; the other ten
  // may be any digits, so the test doesn't depend on their value.
  std::string version = d["version"];
  ASSERT_EQ(version.size(), 20u);
  EXPECT_EQ(version.substr(0, 10), "0000000000");
  EXPECT_EQ(version.find_first_not_of("0123456789"), std::string::npos);
  json g = j[1]["header"];
  EXPECT_EQ(g["type"], "CTRA");
  // This text follows from the type code CTRA and is separate from the header's own description,
  // which holds what --description gave.
  EXPECT_EQ(g["type_description"], "Entitlement Record");
  EXPECT_EQ(g["description"], "my record");
  EXPECT_EQ(g["version"], "01002xyz");
  // The numbers are read from the front of the version text: 01 gives major 1 and 002 gives minor
  // 2. The letters after them don't spoil the parse.
  EXPECT_EQ(g["major"], 1);
  EXPECT_EQ(g["minor"], 2);
}

TEST(ZulPackUnpack, UnpackReplacesALongerOldOutputCompletely) {
  TempDir dir;
  write_text("plain", "short");
  ASSERT_EQ(run_zul({"pack", "-t", "SRVI", "plain", "obj"}).exit_code, 0);
  // The old file is far longer than the 5 bytes to be written. Writing over it in place without
  // truncating would leave 4995 x's behind the new content, and the exact comparison below would
  // fail.
  write_text("out", std::string(5000, 'x'));
  ASSERT_EQ(run_zul({"unpack", "obj", "out"}).exit_code, 0);
  EXPECT_EQ(read_file("out"), std::vector<uint8_t>({'s', 'h', 'o', 'r', 't'}));
}

TEST(ZulPackUnpack, BadHeaderChecksumIsReportedAndRefused) {
  TempDir dir;
  write_text("plain", "content of the object");
  ASSERT_EQ(run_zul({"pack", "-t", "SRVI", "plain", "obj"}).exit_code, 0);
  std::vector<uint8_t> bytes = read_file("obj");
  bytes[10] ^= 0x20;  // a description byte; the stored checksum no longer fits
  write_file("bad.obj", bytes);

  // A bad checksum doesn't stop inspect from showing the header: the finding appears in the report
  // on standard output, and again as an error with the file name on standard error.
  CliResult inspected = run_zul({"inspect", "bad.obj"});
  EXPECT_EQ(inspected.exit_code, 1);
  EXPECT_NE(inspected.out.find("DOES NOT HOLD"), std::string::npos) << inspected.out;
  EXPECT_NE(inspected.err.find("bad.obj: object header checksum does not hold"), std::string::npos) << inspected.err;

  CliResult j = run_zul({"inspect", "--json", "bad.obj"});
  EXPECT_FALSE(parse_json(j.out)[0]["header"]["checksum_ok"].get<bool>());

  // The existing output acts as a marker. Unpack has to refuse the object before it touches the
  // destination, so the old text must still be there afterwards.
  write_text("out", "old");
  CliResult unpacked = run_zul({"unpack", "bad.obj", "out"});
  EXPECT_EQ(unpacked.exit_code, 1);
  EXPECT_EQ(line_count(unpacked.err), 1) << unpacked.err;
  EXPECT_NE(unpacked.err.find("bad.obj"), std::string::npos) << unpacked.err;
  EXPECT_EQ(read_file("out"), std::vector<uint8_t>({'o', 'l', 'd'}));
}

TEST(ZulPackUnpack, DamagedPayloadOrTruncatedFileLeavesNoOutput) {
  TempDir dir;
  write_file("plain", pattern_bytes(5000));
  ASSERT_EQ(run_zul({"pack", "-t", "DFSB", "plain", "obj"}).exit_code, 0);
  std::vector<uint8_t> bytes = read_file("obj");
  std::vector<uint8_t> flipped = bytes;
  // Offset 300 lies past the 128-byte header, at payload byte 172. The header checksum therefore
  // still holds, and the damage can only be noticed while the payload is being unpacked.
  flipped[300] ^= 1;
  write_file("flipped.obj", flipped);
  // The whole object is 5136 bytes. The first 1000 keep the header intact plus 872 payload bytes,
  // which is exactly 109 blocks, so block alignment alone would not reveal the cut; the length has
  // to be compared with the header.
  std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + 1000);
  write_file("cut.obj", cut);

  struct Case {
    const char* file;
    const char* says;
  } cases[] = {{"flipped.obj", "cannot unpack"}, {"cut.obj", "truncated"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    CliResult r = run_zul({"unpack", c.file, "out"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(c.file), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // Nothing in this test creates "out" beforehand, so if it exists a failed unpack wrote it.
    EXPECT_FALSE(file_exists("out"));
    EXPECT_TRUE(list_files(".out").empty());  // no temporary file left either
  }
}

// Single DES comes from OpenSSL's legacy provider module; where it cannot
// be loaded, packing and unpacking fail and say so, leaving no output.
TEST(ZulPackUnpack, WithoutTheCipherModuleNothingIsWritten) {
  TempDir dir;
  write_file("plain", pattern_bytes(3000));
  // Packed with the normal environment, so that the later unpack is given a valid object and can
  // fail only for want of the cipher.
  ASSERT_EQ(run_zul({"pack", "-t", "DFSA", "plain", "good.obj"}).exit_code, 0);
  // OpenSSL looks for provider modules in the directory this variable names. The test never
  // creates that directory, so the legacy provider can't be loaded from it.
  const Env no_modules{{"OPENSSL_MODULES", std::filesystem::absolute("no-modules").string()}};
  const std::vector<std::vector<std::string>> commands = {
      {"pack", "-t", "DFSA", "plain", "out"},
      {"unpack", "good.obj", "out"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    CliResult r = run_zul(args, no_modules);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_FALSE(file_exists("out"));
  }
  // The same command without the override succeeds, which shows that the failure above came from
  // the environment and not from the object.
  EXPECT_EQ(run_zul({"unpack", "good.obj", "out"}).exit_code, 0);
  EXPECT_EQ(read_file("out"), pattern_bytes(3000));
}

TEST(ZulPackUnpack, MissingInputFileIsNamed) {
  TempDir dir;
  const std::vector<std::vector<std::string>> commands = {
      {"inspect", "absent.obj"},
      {"unpack", "absent.obj", "out"},
      {"pack", "--type", "DFSA", "absent.obj", "out"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    CliResult r = run_zul(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(line_count(r.err), 1) << r.err;
    EXPECT_NE(r.err.find("absent.obj: No such file or directory"), std::string::npos) << r.err;
    // The message also names the subcommand, for example "zul unpack", so each command must report
    // the missing file under its own name.
    EXPECT_NE(r.err.find("zul " + args[0]), std::string::npos) << r.err;
  }
}

TEST(ZulInspect, ReadsEachFileEvenWhenOneIsMissing) {
  TempDir dir;
  write_text("plain", "x");
  ASSERT_EQ(run_zul({"pack", "-t", "SRVI", "plain", "good.obj"}).exit_code, 0);
  // The missing file comes first on purpose: an inspect that stopped at its first failure would
  // never report good.obj. The exit code still records that one file failed.
  CliResult r = run_zul({"inspect", "absent.obj", "good.obj"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("good.obj: object file"), std::string::npos) << r.out;
}

TEST(ZulInspect, CapturedPackageWithHttpHeadAndItsTruncation) {
  TempDir dir;
  write_file("att_plain", pattern_bytes(3000));
  ASSERT_EQ(run_zul({"pack", "-t", "UPLD", "att_plain", "upload.obj"}).exit_code, 0);
  // Options may come before the URL: each --param and --attach takes one value.
  CliResult saved = run_zul({"fetch", "--attach", "upload.obj", "--param", "Job=42", "--save-request", "request.pkg",
                             "http://127.0.0.1:9"});
  // The test starts no server at that address, so success here means the request was saved without
  // needing an answer.
  ASSERT_EQ(saved.exit_code, 0) << saved.err;
  std::vector<uint8_t> body = read_file("request.pkg");
  // Content-Length is taken from the saved body, and the empty line ends the head. The capture is
  // thus one complete HTTP request with the package right behind it.
  std::string head = "POST /muvupdate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n";
  std::vector<uint8_t> capture(head.begin(), head.end());
  capture.insert(capture.end(), body.begin(), body.end());
  write_file("capture", capture);

  CliResult r = run_zul({"inspect", "--json", "request.pkg", "capture"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json j = parse_json(r.out);
  // Both files must give the same package report, with or without the HTTP head in front. Of the
  // two objects, fetch puts its own ZULC object first and the attached UPLD object after it.
  for (const auto& f : j) {
    EXPECT_EQ(f["kind"], "package");
    EXPECT_TRUE(f["package_header"]["checksum_ok"]);
    EXPECT_EQ(f["package_header"]["object_count"], 2);
    EXPECT_EQ(f["package_header"]["magic"], "RZMQ");
    EXPECT_EQ(f["package_header"]["version"], ZUL_PROTOCOL_VERSION);
    ASSERT_EQ(f["objects"].size(), 2u);
    EXPECT_EQ(f["objects"][0]["header"]["type"], "ZULC");
    EXPECT_EQ(f["objects"][1]["header"]["type"], "UPLD");
    EXPECT_TRUE(f["complete"]);
  }
  // The http_head key is absent, not empty, when a file starts directly with the package.
  EXPECT_FALSE(j[0].contains("http_head"));
  EXPECT_EQ(j[1]["http_head"]["first_line"], "POST /muvupdate HTTP/1.1");

  // Cut in the payload of the attached object: reported, walk stops cleanly.
  capture.resize(capture.size() - 1000);
  // The attached object is last and takes 3136 bytes: 128 of header and 3008 of payload. Losing
  // 1000 bytes leaves its header whole and ends the file inside its payload. Objects are counted
  // from 0, so the message says object 1.
  write_file("cut", capture);
  CliResult c = run_zul({"inspect", "cut"});
  EXPECT_EQ(c.exit_code, 1);
  EXPECT_NE(c.out.find("object 1 at offset"), std::string::npos) << c.out;
  EXPECT_NE(c.err.find("cut: truncated in the payload of object 1"), std::string::npos) << c.err;
}

// Whatever unpack refuses for its size, inspect names as a problem (exit 1).
TEST(ZulInspect, AgreesWithUnpackOnWhatIsWhole) {
  TempDir dir;
  write_file("plain", pattern_bytes(5000));
  ASSERT_EQ(run_zul({"pack", "-t", "DFSB", "plain", "whole.obj"}).exit_code, 0);
  std::vector<uint8_t> bytes = read_file("whole.obj");
  // Dropping 100 bytes shortens only the payload, since the whole object is 5136 bytes long. The
  // header stays readable and still gives the full length.
  std::vector<uint8_t> cut(bytes.begin(), bytes.end() - 100);
  write_file("cut.obj", cut);
  std::vector<uint8_t> stray = bytes;
  stray.insert(stray.end(), 6, 'x');
  write_file("stray.obj", stray);
  const struct {
    const char* file;
    int exit_code;
    const char* problem;  // on standard error of both commands
  } cases[] = {{"whole.obj", 0, nullptr},
               {"cut.obj", 1, "object file is truncated"},
               {"stray.obj", 1, "6 stray bytes after the payload"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    CliResult inspected = run_zul({"inspect", c.file});
    // The first case leaves a good "out" behind, so this loop compares exit codes and messages and
    // makes no claim about the output file.
    CliResult unpacked = run_zul({"unpack", c.file, "out"});
    EXPECT_EQ(inspected.exit_code, c.exit_code) << inspected.err;
    EXPECT_EQ(unpacked.exit_code, c.exit_code) << unpacked.err;
    // A null problem marks the intact object. It has no text to look for, and passing null to find
    // would be undefined.
    if (c.problem != nullptr) {
      EXPECT_NE(inspected.err.find(c.problem), std::string::npos) << inspected.err;
      EXPECT_NE(unpacked.err.find(c.problem), std::string::npos) << unpacked.err;
    }
  }
}

TEST(ZulInspect, FileTooShortForAHeader) {
  TempDir dir;
  // Two bytes against the 128 a header needs, so the length must be checked before any field is
  // read.
  write_text("tiny", "RZ");
  CliResult r = run_zul({"inspect", "tiny"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("tiny: too short for an object header"), std::string::npos) << r.err;
}

TEST(ZulCommandLine, UsageErrorsExitTwoWithOneLine) {
  TempDir dir;
  // Exit code 2 is kept for wrong usage, while failures at run time give 1. The files named here
  // are never created, so each command must reject its arguments before opening them. Among the
  // cases are a description of 33 characters, ports above 65535, an empty port, and TLS options
  // that don't fit the URL or lack their partner.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"inspect"},
      {"inspect", "--bogus", "x"},
      {"pack", "in", "out"},
      {"pack", "--type", "XXXX", "in", "out"},
      {"pack", "--type", "DFSA", "--description", "a description of more than twenty", "in", "out"},
      {"unpack", "only-one"},
      {"fetch"},
      {"fetch", "ftp://127.0.0.1"},
      {"fetch", "http://127.0.0.1", "--cacert", "ca.pem"},
      {"fetch", "https://127.0.0.1", "--key", "client.key"},
      {"fetch", "http://127.0.0.1:99999"},
      {"fetch", "http://127.0.0.1:"},
      {"fetch", "http://127.0.0.1/other/path"},
      {"fetch", "http://127.0.0.1", "--param", "novalue"},
      {"serve"},
      {"serve", "--root", ".", "--tls"},
      {"serve", "--root", ".", "--cert", "c.pem"},
      {"serve", "--root", ".", "--port", "70000"},
      {"serve", "--root", ".", "--bind", "not-an-address"},
      {"partial"},
      {"partial", "gather"},
      {"partial", "resume"},
      {"partial", "append", "piece"},
  };
  for (const auto& args : cases) {
    // Joins the arguments only to label a failure; for the case without arguments the label is
    // empty.
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    SCOPED_TRACE(shown);
    CliResult r = run_zul(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(line_count(r.err), 1) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
}

// Help takes precedence over missing arguments: "fetch" alone is a usage error with exit code 2,
// but "fetch --help" succeeds and prints to standard output.
TEST(ZulCommandLine, EverySubcommandHasHelp) {
  TempDir dir;
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--help"},
                                             {"inspect", "--help"},
                                             {"pack", "--help"},
                                             {"unpack", "--help"},
                                             {"fetch", "--help"},
                                             {"serve", "--help"},
                                             {"partial", "--help"},
                                             {"partial", "gather", "--help"},
                                             {"partial", "resume", "--help"},
                                             {"partial", "append", "--help"},
                                             {"demo", "--help"}}) {
    SCOPED_TRACE(args[0]);
    CliResult r = run_zul(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("Usage:"), std::string::npos) << r.out;
  }
}

// zul --version, zul help CMD, and an unknown subcommand named in the error.
TEST(ZulCommandLine, VersionHelpAndUnknownSubcommands) {
  TempDir dir;
  // Built from the header's macros, so the expected text follows a version change without editing
  // the test. The --version case expects the same number for the library and for zul.h.
  const std::string header = std::to_string(ZUL_VERSION_MAJOR) + "." + std::to_string(ZUL_VERSION_MINOR) + "." +
                             std::to_string(ZUL_VERSION_PATCH);
  // An unknown name is reported by the level that failed to find it: "zul" for a top-level
  // command, "zul partial" for one below it, and "zul help" when help was asked about it.
  const struct {
    std::vector<std::string> args;
    int exit_code;
    std::vector<std::string> out;  // texts standard output holds
    std::string err;               // the one line on standard error
  } cases[] = {
      {{"--version"}, 0, {"zul " + header + "\n", "libzul " + header + " (zul.h " + header + ")"}, ""},
      {{"-V"}, 0, {"zul " + header + "\n"}, ""},
      {{"help", "fetch"}, 0, {"Usage: zul fetch [OPTIONS] URL"}, ""},
      {{"help", "partial", "gather"}, 0, {"Usage: zul partial gather [OPTIONS] PATTERN"}, ""},
      {{"help"}, 0, {"Usage: zul [OPTIONS] SUBCOMMAND"}, ""},
      {{"--help-all"},
       0,
       {"Usage: zul fetch", "Usage: zul partial gather", "Usage: zul partial resume", "Usage: zul partial append"},
       ""},
      {{"frobnicate"}, 2, {}, "zul: 'frobnicate' is not a zul command (see 'zul --help')\n"},
      {{"partial", "collect"}, 2, {}, "zul partial: 'collect' is not a zul partial command (see 'zul partial --help')\n"},
      {{"help", "nothing"}, 2, {}, "zul help: 'nothing' is not a zul command (see 'zul help --help')\n"},
  };
  for (const auto& c : cases) {
    // The second argument is added only where there is one, as in "help fetch"; a case such as
    // "-V" has just the first.
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    CliResult r = run_zul(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    // Standard output is only searched for these texts, so an empty list checks nothing there.
    // Standard error must match exactly, so an empty string requires that it stay silent.
    for (const auto& text : c.out) EXPECT_NE(r.out.find(text), std::string::npos) << r.out;
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(ZulPack, HelpListsEveryTypeCode) {
  TempDir dir;
  CliResult r = run_zul({"pack", "--help"});
  ASSERT_EQ(r.exit_code, 0);
  // The expected lines come from the type table itself, so a type added there must also appear in
  // the help, as its code, two spaces and its description.
  for (const auto& t : kObjectTypes)
    EXPECT_NE(r.out.find(std::string(t.code) + "  " + t.description), std::string::npos) << t.code;
}

}  // namespace
}  // namespace zul::test
