// Shared helpers of the zul command: failures and exit codes, text
// conversion for the library's UTF-16 names, whole-file reads and writes.
#pragma once

#include <zul.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/platform.h"

namespace zul::tool {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The work failed: main prints "zul <command>: <what>" and exits 1.  The
// text names the file or host it is about.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The command line was wrong in a way the parser could not see: exit 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "zul <command>", the prefix of every message of this run.
const std::string& program_prefix();
void set_program_prefix(std::string prefix);
// One line on standard error: "zul <command>: warning: TEXT".
void warn(const std::string& text);
// Warnings are not errors: -q turns them off for the rest of the run.
void silence_warnings();

// UTF-8 and the library's zero-terminated UTF-16 names: the platform
// layer's converters, which the library uses too.
using platform::to_utf16;
using platform::to_utf8;
// The library's names where they are wchar_t (Windows).
template <typename T>
  requires(std::is_same_v<T, wchar_t> && sizeof(wchar_t) == sizeof(char16_t))
std::string to_utf8(const T* text) {
  return platform::to_utf8(platform::u16(text));
}
// The library's name type (wchar_t on Windows) over a UTF-16 text.
inline const zul_char16* library_text(const std::u16string& text) {
  return platform::units_as<zul_char16>(text.c_str());
}
// Copies NAME into a 256-unit file_name field; throws Failure when it does
// not fit.
void set_file_name(zul_char16 (&field)[256], const std::string& name);

// Paths on the command line are UTF-8 on every system; std::filesystem
// would read a narrow text by the ANSI code page on Windows.
std::filesystem::path fs_path(const std::string& utf8);
std::string path_text(const std::filesystem::path& path);
// Opens PATH (UTF-8) for reading: the descriptor, or -1 with errno.
int open_for_reading(const std::string& path);
// What PATH (UTF-8) is, links followed.
platform::FileKind kind_of_path(const std::string& path);
// "is a directory" or "not a regular file", for a KIND that is not one.
std::string not_regular_text(platform::FileKind kind);

// The reason text of errno value ERR.
std::string errno_text(int err);
// PATH made absolute against the current directory (not resolved).
std::string absolute_path(const std::string& path);

// Reads the whole file; throws Failure "PATH: reason".
std::vector<uint8_t> read_whole_file(const std::string& path);
// Writes BYTES to PATH as PendingFile does (a regular file never holds a
// half-written or stale mixture).
void write_file_replacing(const std::string& path, std::span<const uint8_t> bytes, bool no_clobber = false);

// Where a command writes an output named PATH on its command line:
//  - "-": standard output, written straight;
//  - a regular file or a missing name: a temporary file in the same
//    directory, renamed over PATH once complete, and removed when it never
//    is, so PATH never holds half an output;
//  - a symbolic link: the same for the file it leads to (the link stays);
//  - a FIFO or a character device: written straight.
// Anything else (a directory, a socket) is refused.  With NO_CLOBBER an
// existing PATH is refused, also one that appears while the output is made.
class PendingFile {
 public:
  explicit PendingFile(const std::string& path, bool no_clobber = false);
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  int fd() const { return fd_; }
  // False for outputs written straight: those may be pipes or terminals.
  bool seekable() const { return !temp_.empty(); }
  // Completes the output: closes it and renames the temporary file to the
  // final path.
  void commit();

 private:
  std::string path_;    // as given, for messages
  std::string target_;  // the file that is replaced (symbolic links followed)
  std::string temp_;
  int fd_ = -1;
  bool owned_ = false;  // fd_ is to be closed
  bool no_clobber_ = false;
};

// An unnamed temporary file in $TMPDIR (or /tmp), removed when it goes.
class TemporaryFile {
 public:
  TemporaryFile();
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  int fd() const { return fd_; }
  // Copies the whole file to OUTPUT (named SHOWN in messages); gives the
  // count of bytes.
  uint64_t copy_to(int output, const std::string& shown);

 private:
  int fd_ = -1;
};

// An input named on the command line.  "-" is standard input, copied first
// into a temporary file that goes at the end, since the object functions
// need a file they can measure and read again.
class InputFile {
 public:
  explicit InputFile(const std::string& name);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  // The file to open.
  const std::string& path() const { return path_; }
  // How messages name it.
  const std::string& name() const { return name_; }

 private:
  std::string path_;
  std::string name_;
  bool spooled_ = false;
};

// The version text that the sending side gives packed objects: ten '0'
// characters and the UTC time as "%y%m%d%H%M".
std::string object_version_text();
// Current UTC time as "YYYY-MM-DDTHH:MM:SSZ" for log lines.
std::string utc_timestamp();

// Text safe for one terminal line: control bytes and bytes above 0x7e are
// written as \xNN, at most LIMIT characters of the source are kept.
std::string printable(std::string_view text, size_t limit = 256);

// True when TYPE is a 4-character code of the library's type table.
bool is_known_type(std::string_view type);
// True for the types whose broken-off transfers can be resumed (DFSC,
// MOTB, MOTC, PICA).
bool is_resumable_type(std::string_view type);

// Returns to the directory it was made in when it goes, so that work done
// in another directory (the library writes into the current one) never
// leaves the process elsewhere.
class DirectoryGuard {
 public:
  DirectoryGuard();
  ~DirectoryGuard();
  DirectoryGuard(const DirectoryGuard&) = delete;
  DirectoryGuard& operator=(const DirectoryGuard&) = delete;
  // Makes DIR the current directory; throws Failure naming it.
  void enter(const std::string& dir) const;

 private:
  platform::SavedDirectory saved_;
};

// Creates DIR (and missing parents) when it does not exist; throws Failure.
void ensure_directory(const std::string& dir);

}  // namespace zul::tool
