// Helpers shared by the fuzz harnesses: a byte cursor over the input, a
// private working directory per run, and a check that stops the run with a
// message (libFuzzer then keeps the input as a crash).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

inline std::u16string u16(const std::string& ascii) { return {ascii.begin(), ascii.end()}; }

inline bool read_file(const std::string& path, Bytes& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  uint8_t buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  ::close(fd);
  return true;
}

inline void write_file(const std::string& path, const Bytes& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    FUZZ_CHECK(n > 0);
    done += size_t(n);
  }
  ::close(fd);
}

inline bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Names of the regular files in the working directory, sorted.
inline std::vector<std::string> list_files() {
  std::vector<std::string> names;
  DIR* d = ::opendir(".");
  FUZZ_CHECK(d != nullptr);
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

inline void empty_working_directory() {
  for (const std::string& name : list_files()) ::unlink(name.c_str());
}

// A directory of this run's own (under $TMPDIR, else /dev/shm, else /tmp),
// removed at exit.  The library writes object and partial-object files into
// the current directory, so each input runs inside it: WorkDir::Scope
// enters it, and on leaving empties it and goes back, so that the fuzzer's
// own relative paths (corpus, artifacts) keep their meaning between inputs.
class WorkDir {
 public:
  static WorkDir& get() {
    static WorkDir dir;
    return dir;
  }

  class Scope {
   public:
    Scope() { FUZZ_CHECK(::chdir(get().path_) == 0); }
    ~Scope() {
      empty_working_directory();
      FUZZ_CHECK(::fchdir(get().home_) == 0);
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
  };

 private:
  WorkDir() {
    home_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    FUZZ_CHECK(home_ >= 0);
    std::vector<std::string> roots;
    if (const char* t = std::getenv("TMPDIR")) roots.emplace_back(t);
    roots.emplace_back("/dev/shm");
    roots.emplace_back("/tmp");
    for (const std::string& root : roots) {
      std::string templ = root + "/zul-fuzz-XXXXXX";
      std::vector<char> buf(templ.begin(), templ.end());
      buf.push_back('\0');
      if (buf.size() < sizeof path_ && ::mkdtemp(buf.data()) != nullptr) {
        std::memcpy(path_, buf.data(), buf.size());
        break;
      }
    }
    FUZZ_CHECK(path_[0] != '\0');
    // Plain members only: the exit handler may run after static
    // destructors.
    std::atexit([] {
      WorkDir& dir = get();
      if (::chdir(dir.path_) == 0) {
        empty_working_directory();
        if (::fchdir(dir.home_) != 0) return;
      }
      ::rmdir(dir.path_);
    });
  }

  char path_[4096] = {};
  int home_ = -1;
};

}  // namespace zul::fuzz
