// zul partial gather / resume / append end to end: an interrupted download
// is gathered, looked up, completed and unpacked; refusals are explained.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli_harness.h"
#include "support/test_support.h"
#include "tool_files.h"

namespace fs = std::filesystem;

namespace zul::test {
namespace {

using nlohmann::json;

constexpr const char* kIdentity = "02050000DFSC34512";
constexpr const char* kPartial = "part_obj_02050000DFSC345120000100002";

class Partial : public ::testing::Test {
 protected:
  void SetUp() override {
    content_ = pattern_bytes(100000, 9);
    object_ = make_object("DFSC", content_);
    total_ = uint32_t(object_.size() - 128);
  }
  // The first PAYLOAD payload bytes of the object, as a broken load leaves it.
  void write_cut(const std::string& name, size_t payload) {
    write_file(name, std::vector<uint8_t>(object_.begin(), object_.begin() + long(128 + payload)));
  }
  // The rest of the object from OFFSET on, as a piece.
  std::vector<uint8_t> piece_from(uint32_t offset) {
    std::vector<uint8_t> piece(object_.begin(), object_.begin() + 128);
    ZUL_obj_header h = header_of(piece);
    h.piece_offset = offset;
    h.payload_len = total_ - offset;
    put_header(piece, h);
    piece.insert(piece.end(), object_.begin() + 128 + offset, object_.end());
    return piece;
  }

  TempDir dir_;
  std::vector<uint8_t> content_;
  std::vector<uint8_t> object_;
  uint32_t total_ = 0;
};

TEST_F(Partial, GatherResumeAppendAndUnpackCompleteTheObject) {
  write_cut("obj_1_abcdef", 32768);
  write_file("obj_2_whole", object_);  // complete: left alone
  CliResult g = run_zul({"partial", "gather", "obj_*", "--json"});
  ASSERT_EQ(g.exit_code, 0) << g.err;
  json gathered = parse_json(g.out);
  ASSERT_EQ(gathered["files"].size(), 2u) << g.out;
  EXPECT_EQ(gathered["files"][0]["action"], "gathered");
  EXPECT_EQ(gathered["files"][0]["partial"], kPartial);
  EXPECT_EQ(gathered["files"][0]["state"]["present"], 32768);
  EXPECT_EQ(gathered["files"][0]["state"]["total"], total_);
  EXPECT_EQ(gathered["files"][1]["action"], "left alone");
  EXPECT_EQ(gathered["files"][1]["reason"], "complete");
  EXPECT_FALSE(file_exists("obj_1_abcdef"));
  EXPECT_TRUE(file_exists("obj_2_whole"));

  CliResult inspected = run_zul({"inspect", "--json", kPartial});
  ASSERT_EQ(inspected.exit_code, 0) << inspected.err;
  json part = parse_json(inspected.out)[0];
  EXPECT_EQ(part["kind"], "partial-object");
  EXPECT_EQ(part["partial"]["present"], 32768);
  EXPECT_NEAR(part["partial"]["percent"].get<double>(), 32768.0 * 100 / total_, 0.01);

  CliResult r = run_zul({"partial", "resume", kIdentity, "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json resume = parse_json(r.out);
  EXPECT_EQ(resume["stored_len"], 32768);
  EXPECT_EQ(resume["partial"], kPartial);
  EXPECT_EQ(resume["major"], 1);
  EXPECT_EQ(resume["minor"], 2);
  EXPECT_EQ(resume["version_text"], "2406011200");
  // The identity can also be taken from an object file of the same object.
  CliResult from = run_zul({"partial", "resume", "--from-object", "obj_2_whole", "--json"});
  ASSERT_EQ(from.exit_code, 0) << from.err;
  EXPECT_EQ(parse_json(from.out)["stored_len"], 32768);

  CliResult early = run_zul({"unpack", kPartial, "out"});
  EXPECT_EQ(early.exit_code, 1);
  EXPECT_NE(early.err.find("incomplete partial-object file"), std::string::npos) << early.err;

  write_file("rest.piece", piece_from(32768));
  CliResult a = run_zul({"partial", "append", "rest.piece", kPartial, "--json"});
  ASSERT_EQ(a.exit_code, 0) << a.err;
  json appended = parse_json(a.out);
  EXPECT_TRUE(appended["complete"]);
  EXPECT_EQ(appended["after"]["present"], total_);

  CliResult u = run_zul({"unpack", kPartial, "out"});
  ASSERT_EQ(u.exit_code, 0) << u.err;
  EXPECT_EQ(read_file("out"), content_);
}

// partial piece makes the "rest from offset N" piece of an object file:
// the object's header with the piece fields (offset, length, the whole
// payload's length), then its payload from N on;
// an offset past the payload is refused with the reason.
TEST_F(Partial, PieceCarriesTheRestFromAnOffset) {
  write_file("whole.obj", object_);
  for (uint32_t offset : {0u, 5u, 32768u, total_ - 1, total_}) {
    SCOPED_TRACE(offset);
    CliResult r = run_zul({"partial", "piece", "whole.obj", std::to_string(offset), "rest.piece"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<uint8_t> expected = piece_from(offset);
    ZUL_obj_header h = header_of(expected);
    h.total_len = total_;  // a piece names the whole payload's length
    put_header(expected, h);
    EXPECT_EQ(read_file("rest.piece"), expected);
  }
  CliResult beyond = run_zul({"partial", "piece", "whole.obj", std::to_string(total_ + 1), "far.piece"});
  EXPECT_EQ(beyond.exit_code, 1);
  EXPECT_NE(beyond.err.find("beyond its " + std::to_string(total_) + " payload bytes"), std::string::npos)
      << beyond.err;
  EXPECT_FALSE(file_exists("far.piece"));
}

TEST_F(Partial, GatherLeavesOtherFilesAloneAndSaysWhy) {
  write_file("obj_a", make_object("DFSA", pattern_bytes(5000)));
  std::vector<uint8_t> dfsa = read_file("obj_a");
  dfsa.resize(2000);
  write_file("obj_b", dfsa);  // incomplete, but not of a resumable type
  std::vector<uint8_t> bad(object_.begin(), object_.begin() + 5000);
  bad[5] ^= 1;
  write_file("obj_c", bad);  // header checksum broken
  CliResult g = run_zul({"partial", "gather", "obj_*", "--json"});
  ASSERT_EQ(g.exit_code, 0) << g.err;
  json files = parse_json(g.out)["files"];
  ASSERT_EQ(files.size(), 3u);
  for (const auto& f : files) EXPECT_EQ(f["action"], "left alone") << f.dump();
  EXPECT_EQ(files[0]["reason"], "complete");
  EXPECT_NE(files[1]["reason"].get<std::string>().find("not resumable"), std::string::npos);
  EXPECT_EQ(files[2]["reason"], "header checksum does not hold");
  EXPECT_TRUE(list_files("part_obj_").empty());
  EXPECT_TRUE(file_exists("obj_a") && file_exists("obj_b") && file_exists("obj_c"));
}

TEST_F(Partial, GatherSearchesAnotherDirectory) {
  fs::create_directory("downloads");
  write_cut("downloads/obj_1_xyz", 16384);
  CliResult g = run_zul({"partial", "gather", "--dir", "downloads", "obj_*"});
  ASSERT_EQ(g.exit_code, 0) << g.err << g.out;
  // --dir is one directory for gather and resume: the partial-object file
  // lands beside the pieces, and resume --dir finds it there.
  const std::string gathered = std::string("downloads/") + kPartial;
  EXPECT_TRUE(file_exists(gathered)) << g.out;
  EXPECT_FALSE(file_exists(kPartial));
  EXPECT_NE(g.out.find("into " + gathered), std::string::npos) << g.out;
  EXPECT_FALSE(file_exists("downloads/obj_1_xyz"));
  EXPECT_EQ(read_file(gathered).size(), 128u + 16384u);
  CliResult r = run_zul({"partial", "resume", "--dir", "downloads", kIdentity, "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(parse_json(r.out)["stored_len"], 16384);
  EXPECT_EQ(parse_json(r.out)["partial"], gathered);

  CliResult missing = run_zul({"partial", "gather", "--dir", "absent", "obj_*"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("absent"), std::string::npos) << missing.err;
}

// Two pieces that both start at offset 0: the second takes the file back to
// its own length, and the report shows each piece as it was taken.
TEST_F(Partial, GatherReportsEachPieceAsItWasTaken) {
  write_cut("obj_1_long", 40000);
  write_cut("obj_2_short", 16384);
  CliResult g = run_zul({"partial", "gather", "obj_*", "--json"});
  ASSERT_EQ(g.exit_code, 0) << g.err;
  json files = parse_json(g.out)["files"];
  ASSERT_EQ(files.size(), 2u) << g.out;
  EXPECT_EQ(files[0]["action"], "gathered");
  EXPECT_EQ(files[0]["state"]["present"], 40000);
  EXPECT_EQ(files[1]["action"], "gathered");
  EXPECT_EQ(files[1]["state"]["present"], 16384);
}

TEST_F(Partial, ResumeWithoutAPartialObjectFileFails) {
  CliResult r = run_zul({"partial", "resume", kIdentity});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find(kIdentity), std::string::npos) << r.err;
  CliResult missing = run_zul({"partial", "resume", "--from-object", "absent.obj"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("absent.obj"), std::string::npos) << missing.err;
}

TEST_F(Partial, AppendRefusalsAreExplained) {
  write_cut("obj_1", 32768);
  ASSERT_EQ(run_zul({"partial", "gather", "obj_*"}).exit_code, 0);
  std::vector<uint8_t> stored = read_file(kPartial);

  // A piece that would leave a gap: refused, the stored bytes stay.
  write_file("gap.piece", piece_from(40000));
  CliResult gap = run_zul({"partial", "append", "gap.piece", kPartial});
  EXPECT_EQ(gap.exit_code, 1);
  EXPECT_NE(gap.err.find("gap.piece: the piece starts at payload offset 40000"), std::string::npos) << gap.err;
  EXPECT_EQ(read_file(kPartial), stored);

  // A piece that starts later and has nothing to join.
  CliResult alone = run_zul({"partial", "append", "gap.piece", "part_obj_none"});
  EXPECT_EQ(alone.exit_code, 1);
  EXPECT_NE(alone.err.find("no partial-object file part_obj_none"), std::string::npos) << alone.err;
  EXPECT_FALSE(file_exists("part_obj_none"));

  // A piece of another object (its content CRC differs): the stored file goes.
  std::vector<uint8_t> other = piece_from(32768);
  ZUL_obj_header h = header_of(other);
  h.payload_crc ^= 1;
  put_header(other, h);
  write_file("other.piece", other);
  CliResult o = run_zul({"partial", "append", "other.piece", kPartial});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_NE(o.err.find("belongs to another object"), std::string::npos) << o.err;
  EXPECT_FALSE(file_exists(kPartial));

  // A complete file is never dropped: a piece of another object is refused.
  write_cut("obj_2", 0);
  ASSERT_EQ(run_zul({"partial", "append", "obj_2", kPartial}).exit_code, 0);
  write_file("rest.piece", piece_from(0));
  CliResult done = run_zul({"partial", "append", "rest.piece", kPartial, "--json"});
  ASSERT_EQ(done.exit_code, 0) << done.err;
  ASSERT_TRUE(parse_json(done.out)["complete"]);
  std::vector<uint8_t> complete = read_file(kPartial);
  CliResult kept = run_zul({"partial", "append", "other.piece", kPartial});
  EXPECT_EQ(kept.exit_code, 1);
  EXPECT_NE(kept.err.find("is complete and is kept"), std::string::npos) << kept.err;
  EXPECT_EQ(read_file(kPartial), complete);

  CliResult m = run_zul({"partial", "append", "absent.piece", kPartial});
  EXPECT_EQ(m.exit_code, 1);
  EXPECT_NE(m.err.find("absent.piece"), std::string::npos) << m.err;
}

}  // namespace
}  // namespace zul::test
