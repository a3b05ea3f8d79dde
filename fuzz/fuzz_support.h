// Helpers shared by the fuzz harnesses: a byte cursor over the input, a
// private working directory per run, and a check that stops the run with a
// message (libFuzzer then keeps the input as a crash).  Files, directories
// and sockets go through platform/, so the harnesses are the same on every
// system.
#pragma once

#include <zul.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/platform.h"

namespace zul::fuzz {

using Bytes = std::vector<uint8_t>;

[[noreturn]] inline void fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}

#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::zul::fuzz::fail(__FILE__, __LINE__, #cond))

inline uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// The progress values reported to record_progress, a library callback, since
// the harness last cleared them.
inline std::vector<int> g_progress;
inline void ZUL_CALL record_progress(int value) { g_progress.push_back(value); }

// Reads fields off the front of the input; past its end every read gives
// zero bytes, so any input is usable.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  size_t left() const { return size_ - pos_; }
  uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t u16() { return uint16_t(u8() | u8() << 8); }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(u8()) << (8 * i);
    return v;
  }
  // N bytes, zero-filled where the input has run out.
  Bytes take(size_t n) {
    Bytes out(n, 0);
    size_t have = std::min(n, left());
    if (have != 0) std::memcpy(out.data(), data_ + pos_, have);
    pos_ += have;
    return out;
  }
  Bytes rest() { return take(left()); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// The interface's UTF-16 text (zul_char16) of an ASCII name.
using Text16 = std::basic_string<zul_char16>;
inline Text16 u16(const std::string& ascii) { return {ascii.begin(), ascii.end()}; }

inline bool read_file(const std::string& path, Bytes& out) {
  platform::Fd fd(platform::open_read(platform::to_utf16(path).c_str()));
  if (!fd.valid()) return false;
  out.clear();
  uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = platform::read_some(fd.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  return true;
}

// PATH holds exactly BYTES afterwards (an earlier file of that name is
// replaced).
inline void write_file(const std::string& path, const Bytes& bytes) {
  const std::u16string name = platform::to_utf16(path);
  platform::delete_file(name.c_str());
  platform::Fd fd(platform::open_read_write(name.c_str(), true, 0600));
  FUZZ_CHECK(fd.valid());
  FUZZ_CHECK(bytes.empty() || platform::write_full(fd.get(), bytes.data(), bytes.size()));
}

inline bool file_exists(const std::string& path) {
  return platform::exists(platform::to_utf16(path).c_str());
}

// Names of every entry in the working directory (files or not), sorted.
inline std::vector<std::string> list_files() {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(".", ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  FUZZ_CHECK(!ec);
  std::sort(names.begin(), names.end());
  return names;
}

inline void empty_working_directory() {
  std::error_code ec;
  for (const std::string& name : list_files()) std::filesystem::remove_all(name, ec);
}

// A directory of this run's own (under $TMPDIR, else /dev/shm where there
// is one, else the system's temporary directory), removed at exit.  The
// library writes object and partial-object files into the current
// directory, so each input runs inside it: WorkDir::Scope enters it, and
// on leaving empties it and goes back, so that the fuzzer's own relative
// paths (corpus, artifacts) keep their meaning between inputs.
class WorkDir {
 public:
  static WorkDir& get() {
    static WorkDir dir;
    return dir;
  }
  const std::string& path() const { return path_; }

  class Scope {
   public:
    Scope() { FUZZ_CHECK(platform::change_directory(get().path16_.c_str())); }
    ~Scope() {
      empty_working_directory();
      FUZZ_CHECK(get().home_.restore());
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
  };

  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  // At exit (a crash leaves the directory behind).
  ~WorkDir() {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(path16_), ec);
  }

 private:
  WorkDir() {
    FUZZ_CHECK(home_.valid());
    std::vector<std::string> roots;
    if (const char* t = platform::env("TMPDIR"); t != nullptr && *t != '\0') roots.emplace_back(t);
    roots.emplace_back("/dev/shm");
    roots.push_back(platform::temporary_directory());
    for (const std::string& root : roots) {
      std::string templ = platform::join_path(root, "zul-fuzz-XXXXXX");
      if (platform::make_unique_directory(templ)) {
        path_ = templ;
        break;
      }
    }
    FUZZ_CHECK(!path_.empty());
    path16_ = platform::to_utf16(path_);
  }

  platform::SavedDirectory home_;
  std::string path_;
  std::u16string path16_;
};

}  // namespace zul::fuzz
