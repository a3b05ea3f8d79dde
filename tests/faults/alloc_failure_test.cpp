// Running out of memory at every allocation of a parse, a pack, an unpack
// in memory and by file, a load of an object file and a gathering of
// partial objects.  Each run must give the documented failure (or, where a
// refused allocation can be lived with, the full result), leave nothing
// allocated and no descriptor open, and hand the caller no half-made
// output.
#include <gtest/gtest.h>
#include <zul.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "container/fields.h"
#include "fixtures.h"
#include "injection_driver.h"
#include "platform/platform.h"
#include "support/records.h"
#include "support/test_support.h"

namespace zul::test {
namespace {

std::string text_of(const Entries& entries) {
  std::string text;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) text += '|';
    text += entries[i].first + "=" + entries[i].second;
  }
  return text + "\r\n\r\n";
}

int g_progress_calls = 0;
void ZUL_CALL count_progress(int) { ++g_progress_calls; }

// ---- a parse and its text written back ------------------------------------

// Fourteen entries make the list grow four times (5, 8, 13, 20 slots), two
// arrays each time.
class ParseAndCombine : public Scenario {
 public:
  ParseAndCombine() {
    for (int i = 0; i < 14; ++i)
      expected_.emplace_back("Key" + std::to_string(i), "value=" + std::to_string(i * 7));
    text_ = text_of(expected_);
  }
  void prepare() override {
    buffer_.assign(text_.begin(), text_.end());
    list_ = ZUL_params{};
    out_ = nullptr;
    out_length_ = -7;
  }
  void act() override {
    guarded("ZUL_parse_params",
            [&] { parsed_ = ZUL_parse_params(&list_, buffer_.data(), int32_t(buffer_.size())); });
    guarded("ZUL_combine_params",
            [&] { combined_ = ZUL_combine_params(&list_, &out_, &out_length_); });
  }
  void judge(const Injection& run) override {
    SCOPED_TRACE(run.where());
    const Entries got = entries_of(list_);
    const bool parse_failed = parsed_ != 0;
    EXPECT_TRUE(parsed_ == 0 || (run.refused && parsed_ == -1)) << parsed_;
    if (parse_failed) {
      // The growth that failed was asked for with the list full; the
      // entries found so far stay, in order.
      EXPECT_EQ(list_.count, list_.capacity);
      EXPECT_LT(got.size(), expected_.size());
    } else {
      EXPECT_EQ(got.size(), expected_.size());
    }
    ASSERT_LE(got.size(), expected_.size());
    EXPECT_EQ(got, Entries(expected_.begin(), expected_.begin() + got.size()));

    const bool combine_failed = combined_ != 0;
    EXPECT_TRUE(combined_ == 0 || (run.refused && combined_ == -1)) << combined_;
    if (combine_failed) {
      EXPECT_EQ(out_, nullptr);
      EXPECT_EQ(out_length_, 0);
    } else if (out_ != nullptr) {
      EXPECT_EQ(std::string(out_, size_t(out_length_)), text_of(got));
    } else {
      ADD_FAILURE() << "ZUL_combine_params gave 0 and no text";
    }
    if (run.refused && !run.persistent) {
      EXPECT_NE(parse_failed, combine_failed) << "one call was refused";
    }
    if (run.refused && run.persistent && parse_failed) {
      EXPECT_TRUE(combine_failed);
    }
    if (!run.refused) {
      EXPECT_EQ(got, expected_);
    }

    std::free(out_);
    ZUL_clear_params(&list_);
  }

 private:
  Entries expected_;
  std::string text_;
  std::vector<char> buffer_;
  ZUL_params list_{};
  char* out_ = nullptr;
  int32_t out_length_ = 0;
  int parsed_ = 0, combined_ = 0;
};

TEST(AllocationFailure, ParseAndCombine) {
  ParseAndCombine s;
  exercise("parse and combine", s);
}

// ---- pack -------------------------------------------------------------------

class Pack : public Scenario {
 public:
  Pack() : content_(pattern_bytes(70001, 3)), reference_(enciphered_object("DFSA", content_)) {}
  void prepare() override {
    out_ = reinterpret_cast<unsigned char*>(this);  // must be overwritten
    length_ = 12345;
  }
  void act() override {
    guarded("ZUL_pack_obj", [&] {
      result_ = ZUL_pack_obj(content_.data(), int32_t(content_.size()), "DFSA",
                             ZUL_get_object_desc("DFSA"), "00000000002402030905", &out_, &length_);
    });
  }
  void judge(const Injection& run) override {
    if (run.refused) {
      EXPECT_EQ(result_, -1);
      EXPECT_EQ(out_, nullptr);
      EXPECT_EQ(length_, 0u);
    } else {
      EXPECT_EQ(result_, 0);
      EXPECT_EQ(Bytes(out_, out_ + length_), reference_);
    }
    if (result_ == 0) std::free(out_);
  }

 private:
  Bytes content_, reference_;
  unsigned char* out_ = nullptr;
  uint32_t length_ = 0;
  int result_ = 0;
};

TEST(AllocationFailure, Pack) {
  Pack s;
  exercise("pack", s);
}

// ---- unpack in memory --------------------------------------------------------

// The content block, the cipher stream and the chunk buffer are all needed:
// any refusal fails the unpack, with both outputs none and 0.
class UnpackInMemory : public Scenario {
 public:
  UnpackInMemory(bool compress)
      // Content must fit its object's payload_len to unpack in memory, so
      // the compressed one is made of bytes that do not deflate.
      : content_(pattern_bytes(150000, 5)),
        object_(enciphered_object("JOBQ", content_, compress)) {}
  void prepare() override {
    out_ = reinterpret_cast<unsigned char*>(this);
    length_ = 777;
    g_progress_calls = 0;
  }
  void act() override {
    guarded("ZUL_unpack_obj", [&] {
      result_ =
          ZUL_unpack_obj(object_.data(), uint32_t(object_.size()), &out_, &length_, count_progress);
    });
  }
  void judge(const Injection& run) override {
    if (run.refused) {
      EXPECT_EQ(result_, -1);
      EXPECT_EQ(out_, nullptr);
      EXPECT_EQ(length_, 0u);
      EXPECT_EQ(g_progress_calls, 0);
    } else {
      EXPECT_EQ(result_, 0);
      ASSERT_NE(out_, nullptr);
      EXPECT_EQ(length_, le32_at(object_, obj::kPayloadLen));
      ASSERT_GE(length_, content_.size());
      EXPECT_EQ(Bytes(out_, out_ + content_.size()), content_);
      EXPECT_EQ(g_progress_calls, 1);
    }
    if (result_ == 0) std::free(out_);
  }

 private:
  Bytes content_, object_;
  unsigned char* out_ = nullptr;
  uint32_t length_ = 0;
  int result_ = 0;
};

TEST(AllocationFailure, UnpackEncipheredInMemory) {
  UnpackInMemory s(false);
  exercise("unpack enciphered in memory", s);
}

TEST(AllocationFailure, UnpackCompressedInMemory) {
  UnpackInMemory s(true);
  exercise("unpack enciphered and compressed in memory", s);
}

// ---- unpack by file ------------------------------------------------------------

// By names and by descriptors.  A failed unpack may leave output behind
// (the caller removes it), but only content bytes in order: a prefix.
class UnpackByFile : public Scenario {
 public:
  explicit UnpackByFile(bool by_names) : by_names_(by_names), content_(text_bytes(400000, 9)) {
    write_file("input.obj", enciphered_object("DFSB", content_, true));
  }
  void prepare() override {
    std::remove("content.out");
    g_progress_calls = 0;
    if (!by_names_) {
      in_ = platform::open_read(u"input.obj");
      out_ = platform::open_read_write(u"content.out", true, 0600);
    }
  }
  void act() override {
    if (by_names_)
      guarded("ZUL_unpack_obj_fnfn", [&] {
        result_ = ZUL_unpack_obj_fnfn(u"input.obj", u"content.out", 0, count_progress);
      });
    else
      guarded("ZUL_unpack_obj_ff",
              [&] { result_ = ZUL_unpack_obj_ff(in_, out_, 0, count_progress); });
  }
  void judge(const Injection& run) override {
    if (!by_names_) {
      // Neither descriptor is the library's to close.
      EXPECT_EQ(platform::kind_of(in_), platform::FileKind::kRegular);
      EXPECT_EQ(platform::kind_of(out_), platform::FileKind::kRegular);
      platform::close_fd(in_);
      platform::close_fd(out_);
    }
    const Bytes out = file_exists("content.out") ? read_file("content.out") : Bytes();
    if (run.refused) {
      EXPECT_EQ(result_, -1);
      EXPECT_TRUE(is_prefix(out, content_))
          << out.size() << " bytes of output are no prefix of the content";
      EXPECT_LE(g_progress_calls, 1);  // progress steps, never the closing 500
    } else {
      EXPECT_EQ(result_, 0);
      EXPECT_EQ(out, content_);
    }
  }

 private:
  TempDir dir_;
  bool by_names_;
  Bytes content_;
  int in_ = -1, out_ = -1;
  int result_ = 0;
};

TEST(AllocationFailure, UnpackByFileNames) {
  UnpackByFile s(true);
  exercise("unpack by file names", s);
}

TEST(AllocationFailure, UnpackByDescriptors) {
  UnpackByFile s(false);
  exercise("unpack by descriptors", s);
}

// ---- load an object file into its slot --------------------------------------------

class LoadObject : public Scenario {
 public:
  LoadObject() : content_(pattern_bytes(90000, 11)) {
    write_file("obj_0_loaded", enciphered_object("SRVI", content_, true));
  }
  void prepare() override {
    ZUL_init_object_storage(&slot_);
    std::memcpy(slot_.file_name, u"obj_0_loaded", sizeof(u"obj_0_loaded"));
  }
  void act() override {
    guarded("ZUL_load_object", [&] { result_ = ZUL_load_object(&slot_); });
  }
  void judge(const Injection& run) override {
    if (run.refused) {
      EXPECT_EQ(result_, -1);
      EXPECT_EQ(slot_.data, nullptr);
      EXPECT_EQ(slot_.data_len, 0u);
    } else {
      EXPECT_EQ(result_, 0);
      ASSERT_NE(slot_.data, nullptr);
      ASSERT_GE(slot_.data_len, content_.size());
      EXPECT_EQ(Bytes(slot_.data, slot_.data + content_.size()), content_);
    }
    EXPECT_EQ(utf8(platform::u16(slot_.file_name)), "obj_0_loaded");
    ZUL_clear_object_storage(&slot_);
  }

 private:
  TempDir dir_;
  Bytes content_;
  ZUL_object_storage slot_{};
  int result_ = 0;
};

TEST(AllocationFailure, LoadObject) {
  LoadObject s;
  exercise("load object", s);
}

// ---- gathering partial objects --------------------------------------------------

// Three broken-off pieces of resumable objects (two first pieces, one later
// piece of an object already partly stored), a complete object file and a
// broken-off file of a type that is not resumable.  Whatever is refused, a
// piece is either untouched or gone, each partial-object file is absent,
// as it was, or a sound file whose stored bytes are the object's own, and
// the files that must be left alone are.
class Gather : public Scenario {
 public:
  struct Piece {
    std::string file, type, version;
    Bytes whole;
    uint32_t offset;
    size_t present;
  };

  Gather() {
    pieces_ = {
        {"obj_0_piece0", "DFSC", "02050000", pattern_bytes(100000, 21), 0, 40000},
        {"obj_1_piece1", "MOTB", "02050000", pattern_bytes(30000, 22), 0, 17000},
        {"obj_2_piece2", "PICA", "02050001", pattern_bytes(50000, 23), 20000, 10000},
    };
    stored_pica_ = piece_file_bytes("PICA", "02050001", pieces_[2].whole, 0, 25000);
    // As a partial-object file: payload_len is what is present, total_len
    // the whole.
    set_le32(stored_pica_, obj::kTotalLen, 50000);
    set_le32(stored_pica_, obj::kPayloadLen, 25000);
    ZUL_obj_header h;
    std::memcpy(&h, stored_pica_.data(), sizeof h);
    set_le32(stored_pica_, obj::kHeaderCrc, ZUL_calculate_obj_head_chksum(&h));
    for (const Piece& p : pieces_) {
      Bytes header = piece_file_bytes(p.type, p.version, p.whole, p.offset, 0);
      ZUL_obj_header record;
      std::memcpy(&record, header.data(), sizeof record);
      char identity[18];
      int major = 0, minor = 0;
      ZUL_break_obj_header(&record, identity, 18, &major, &minor);
      char name[64];
      std::snprintf(name, sizeof name, "part_obj_%s%05d%05d", identity, major, minor);
      partial_names_.push_back(name);
    }
    leave_alone_["obj_3_complete"] =
        piece_file_bytes("DFSC", "02050002", pattern_bytes(5000, 24), 0, 5000);
    leave_alone_["obj_4_other"] =
        piece_file_bytes("DFSA", "02050000", pattern_bytes(9000, 25), 0, 4000);
  }

  void prepare() override {
    for (const auto& [name, bytes] : directory_files()) std::remove(name.c_str());
    for (const Piece& p : pieces_)
      write_file(p.file, piece_file_bytes(p.type, p.version, p.whole, p.offset, p.present));
    write_file(partial_names_[2], stored_pica_);
    for (const auto& [name, bytes] : leave_alone_) write_file(name, bytes);
  }
  void act() override {
    guarded("ZUL_chk_partial_obj_files",
            [&] { result_ = ZUL_chk_partial_obj_files(nullptr, u"obj_*"); });
  }

  // A partial-object file that is sound: its checksum passes, it belongs to
  // WHOLE, and the bytes it says it holds are WHOLE's.
  static void expect_sound_partial(const Bytes& file, const Bytes& whole, const std::string& name) {
    SCOPED_TRACE(name);
    ASSERT_GE(file.size(), obj::kSize);
    ZUL_obj_header h;
    std::memcpy(&h, file.data(), sizeof h);
    EXPECT_EQ(ZUL_verify_object_hdr(&h), 0);
    EXPECT_EQ(h.total_len, whole.size());
    EXPECT_EQ(h.piece_offset, 0u);
    ASSERT_LE(size_t(h.payload_len), file.size() - obj::kSize);
    EXPECT_TRUE(std::equal(file.begin() + obj::kSize, file.begin() + obj::kSize + h.payload_len,
                           whole.begin()));
  }

  void judge(const Injection& run) override {
    const auto files = directory_files();
    if (!run.refused) {
      EXPECT_EQ(result_, 0);
      if (reference_.empty()) {
        reference_ = files;
        const uint32_t stored[] = {40000, 17000, 30000};
        for (size_t i = 0; i < pieces_.size(); ++i) {
          EXPECT_EQ(files.count(pieces_[i].file), 0u) << pieces_[i].file << " was not gathered";
          auto partial = files.find(partial_names_[i]);
          ASSERT_NE(partial, files.end()) << partial_names_[i];
          expect_sound_partial(partial->second, pieces_[i].whole, partial_names_[i]);
          EXPECT_EQ(le32_at(partial->second, obj::kPayloadLen), stored[i]);
        }
      }
      EXPECT_EQ(files, reference_);
      return;
    }
    EXPECT_TRUE(result_ == 0 || result_ == -1) << result_;
    for (const auto& [name, bytes] : leave_alone_) {
      auto it = files.find(name);
      ASSERT_NE(it, files.end()) << name << " was removed";
      EXPECT_EQ(it->second, bytes) << name << " was changed";
    }
    for (size_t i = 0; i < pieces_.size(); ++i) {
      const Piece& p = pieces_[i];
      auto piece = files.find(p.file);
      if (piece != files.end()) {
        EXPECT_EQ(piece->second, piece_file_bytes(p.type, p.version, p.whole, p.offset, p.present))
            << p.file;
      }
      auto partial = files.find(partial_names_[i]);
      if (partial == files.end()) continue;
      if (i == 2 && partial->second == stored_pica_) continue;
      expect_sound_partial(partial->second, p.whole, partial_names_[i]);
    }
    for (const auto& [name, bytes] : files) {
      bool known = leave_alone_.count(name) != 0;
      for (size_t i = 0; i < pieces_.size(); ++i)
        known = known || name == pieces_[i].file || name == partial_names_[i];
      EXPECT_TRUE(known) << "unexpected file " << name;
    }
  }

 private:
  TempDir dir_;
  std::vector<Piece> pieces_;
  std::vector<std::string> partial_names_;
  Bytes stored_pica_;
  std::map<std::string, Bytes> leave_alone_;
  std::map<std::string, Bytes> reference_;
  int result_ = 0;
};

TEST(AllocationFailure, GatherPartialObjects) {
  Gather s;
  exercise("gather partial objects", s);
}

}  // namespace
}  // namespace zul::test
