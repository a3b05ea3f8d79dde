/*
 * Does the commands' file work through the platform layer and turns its error results into Failure
 * texts. Names travel as UTF-8 and become UTF-16 where a platform call needs them. An output
 * starts with the PendingFile constructor, which picks the descriptor; the caller writes to it and
 * must then call commit(), because the destructor deletes a temporary file that was not renamed.
 * Standard input is spooled by InputFile into a named file that can be opened again. The message
 * prefix and the warning switch are process-wide state that warn() reads.
 */
#include "common.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "platform/platform.h"

namespace fs = std::filesystem;

namespace zul::tool {

namespace {
std::string g_prefix = "zul";
}

const std::string& program_prefix() { return g_prefix; }
void set_program_prefix(std::string prefix) { g_prefix = std::move(prefix); }

namespace {
// Atomic, so warn() can read it on one thread while another sets it. g_prefix is a plain string
// and has to be set before other threads call warn().
std::atomic<bool> g_warnings_silenced{false};
}  // namespace

void silence_warnings() { g_warnings_silenced = true; }

void warn(const std::string& text) {
  if (g_warnings_silenced) return;
  // Built whole and written by one fputs, which keeps the parts of a warning together on one line.
  std::string line = g_prefix + ": warning: " + text + "\n";
  std::fputs(line.c_str(), stderr);
}

void set_file_name(zul_char16 (&field)[256], const std::string& name) {
  std::u16string u = to_utf16(name);
  // A closing zero unit must fit too, so 255 units pass and 256 do not. The count is taken after
  // conversion: a character outside the basic plane takes two units.
  if (u.size() >= 256) throw Failure(name + ": path too long for an object slot (255 units at most)");
  // Clearing the whole field supplies the closing zero and wipes the tail of a longer name stored
  // there before.
  std::memset(field, 0, sizeof field);
  std::memcpy(field, u.data(), u.size() * sizeof(char16_t));
}

fs::path fs_path(const std::string& utf8) { return fs::path(to_utf16(utf8)); }

std::string path_text(const fs::path& path) {
  std::u16string units = path.u16string();
  return to_utf8(std::u16string_view(units));
}

int open_for_reading(const std::string& path) { return platform::open_read(to_utf16(path).c_str()); }

platform::FileKind kind_of_path(const std::string& path) {
  return platform::kind_by_name(to_utf16(path).c_str());
}

std::string not_regular_text(platform::FileKind kind) {
  return kind == platform::FileKind::kDirectory ? "is a directory" : "not a regular file";
}

std::string errno_text(int err) { return std::strerror(err); }

// Works on the text alone: with /w as current directory, "a/../b" becomes "/w/b" even if a is a
// symbolic link leading elsewhere. When the current directory cannot be read, the path comes back
// as given.
std::string absolute_path(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(fs_path(path), ec);
  return ec ? path : path_text(p.lexically_normal());
}

std::vector<uint8_t> read_whole_file(const std::string& path) {
  platform::Fd fd(open_for_reading(path));
  if (!fd.valid()) throw Failure(path + ": " + errno_text(errno));
  // Asks about the open descriptor, not the name, so the file checked is the file read even if the
  // name is replaced in between.
  platform::FileKind kind = platform::kind_of(fd.get());
  if (kind != platform::FileKind::kRegular)
    throw Failure(path + ": " + (kind == platform::FileKind::kMissing ? errno_text(errno) : not_regular_text(kind)));
  std::vector<uint8_t> bytes;
  // The size only saves reallocations. The loop below reads until a count of 0, so a file that
  // grows or shrinks meanwhile is still taken to its actual end.
  int64_t size = platform::size_of(fd.get());
  if (size > 0) bytes.reserve(size_t(size));
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = platform::read_some(fd.get(), buf, sizeof buf);
    if (n < 0) throw Failure(path + ": " + errno_text(errno));
    if (n == 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
  }
  return bytes;
}

namespace {

// A new file from NAME (ending in XXXXXX) with the mode an ordinary new
// file gets; NAME receives the name made.
int make_temporary(std::string& name) {
  std::u16string made;
  int fd = platform::create_unique(to_utf16(name), made);
  if (fd < 0) return -1;
  name = to_utf8(std::u16string_view(made));
  // The file is made private; give it the mode an ordinary new file gets.
  platform::make_ordinary(fd);
  return fd;
}

// The file a chain of symbolic links from PATH ends at (which may not
// exist); PATH itself when it is no link.  Gives up after 40 links, as the
// system does.
std::string follow_links(const std::string& path) {
  fs::path at = fs_path(path);
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    // A name that does not exist is no link either, so a dangling link yields its missing target,
    // which the caller can then create.
    if (!fs::is_symlink(fs::symlink_status(at, ec))) return path_text(at);
    fs::path to = fs::read_symlink(at, ec);
    if (ec) return path_text(at);
    // A relative target counts from the directory of the link, not from the current one: /a/l
    // pointing to "b/f" leads to /a/b/f.
    at = to.is_absolute() ? to : at.parent_path() / to;
  }
  throw Failure(path + ": " + errno_text(ELOOP));
}

}  // namespace

PendingFile::PendingFile(const std::string& path, bool no_clobber) : path_(path), no_clobber_(no_clobber) {
  if (path == "-") {
    // owned_ stays false and temp_ empty, so neither commit() nor the destructor closes or renames
    // anything for standard output.
    fd_ = 1;  // standard output
    return;
  }
  using platform::FileKind;
  // Comes after the "-" case, so no_clobber has no bearing on standard output, and before any
  // temporary file is made, so a refusal leaves nothing behind.
  if (platform::kind_by_name(to_utf16(path).c_str(), false) != FileKind::kMissing && no_clobber)
    throw Failure(path + ": exists; not replaced (--no-clobber)");
  target_ = follow_links(path);
  const FileKind kind = kind_of_path(target_);
  if (kind != FileKind::kMissing && kind != FileKind::kRegular) {
    // Renaming a file over a FIFO or a device would replace the node itself, so these two are
    // opened and written in place.
    if (kind != FileKind::kFifo && kind != FileKind::kCharacterDevice)
      throw Failure(path + ": " + (kind == FileKind::kDirectory ? std::string("is a directory")
                                                                : std::string("not a regular file, FIFO or character device")));
    fd_ = platform::open_write_existing(to_utf16(target_).c_str());
    if (fd_ < 0) throw Failure(path + ": " + errno_text(errno));
    owned_ = true;
    return;
  }
  fs::path p = fs_path(target_);
  fs::path dir = p.parent_path();
  // The temporary file sits beside the target because a rename cannot cross file systems. For
  // "out/a.bin" the template is ".a.bin.zul-XXXXXX" within out.
  temp_ = platform::join_path(dir.empty() ? std::string() : path_text(dir),
                              "." + path_text(p.filename()) + ".zul-XXXXXX");
  fd_ = make_temporary(temp_);
  if (fd_ < 0) {
    temp_.clear();
    throw Failure(path + ": " + errno_text(errno));
  }
  owned_ = true;
}

// After a successful commit() both conditions are false and nothing happens. On every earlier way
// out the unfinished temporary file is closed and deleted, and the target keeps its old content.
PendingFile::~PendingFile() {
  if (owned_ && fd_ >= 0) platform::close_fd(fd_);
  if (!temp_.empty()) platform::delete_file(to_utf16(temp_).c_str());
}

void PendingFile::commit() {
  // The members are reset before the close, so that a throw below does not let the destructor
  // close the same number again; by then it could belong to another file.
  int fd = fd_;
  bool owned = owned_;
  fd_ = -1;
  owned_ = false;
  // Some file systems report a failed write only at close, so its result decides whether the
  // rename may go ahead.
  if (owned && platform::io().close(fd) != 0) throw Failure(path_ + ": " + errno_text(errno));
  if (temp_.empty()) return;
  // Without clobbering, a file that appeared meanwhile is not replaced.
  if (!platform::rename_file(to_utf16(temp_).c_str(), to_utf16(target_).c_str(), !no_clobber_)) {
    // Saved at once, since building the message could change errno. temp_ is still set here, so
    // the destructor removes the file that was not renamed.
    int err = errno;
    throw Failure(path_ + ": " + (err == EEXIST ? std::string("exists; not replaced (--no-clobber)") : errno_text(err)));
  }
  temp_.clear();
}

// Empty bytes skip the write but still commit, which leaves an empty file at the path. A failed
// write throws before commit(), so a regular target stays as it was.
void write_file_replacing(const std::string& path, std::span<const uint8_t> bytes, bool no_clobber) {
  PendingFile out(path, no_clobber);
  if (!bytes.empty() && !platform::write_full(out.fd(), bytes.data(), bytes.size()))
    throw Failure(path + ": " + errno_text(errno));
  out.commit();
}

namespace {
std::string temporary_template(const char* stem) {
  return platform::temporary_directory() + platform::kPathSeparator + stem + "-XXXXXX";
}
}  // namespace

TemporaryFile::TemporaryFile() {
  fd_ = platform::create_temporary(platform::temporary_directory());
  if (fd_ < 0) throw Failure(platform::temporary_directory() + ": " + errno_text(errno));
}

TemporaryFile::~TemporaryFile() {
  if (fd_ >= 0) platform::close_fd(fd_);
}

uint64_t TemporaryFile::copy_to(int output, const std::string& shown) {
  // Rewinding makes the copy start at the first byte wherever writing left the position, and lets
  // the copy be made more than once.
  if (platform::seek(fd_, 0, SEEK_SET) != 0) throw Failure("temporary file: " + errno_text(errno));
  uint8_t buf[65536];
  uint64_t total = 0;
  for (;;) {
    ssize_t n = platform::read_some(fd_, buf, sizeof buf);
    if (n < 0) throw Failure("temporary file: " + errno_text(errno));
    if (n == 0) return total;
    if (!platform::write_full(output, buf, size_t(n))) throw Failure(shown + ": " + errno_text(errno));
    total += uint64_t(n);
  }
}

// A named file is not opened or checked here; an error with it shows when path() is first used.
// Only "-" does work in the constructor.
InputFile::InputFile(const std::string& name) : path_(name), name_(name) {
  if (name != "-") return;
  name_ = "standard input";
  path_ = temporary_template("zul-stdin");
  int fd = make_temporary(path_);
  if (fd < 0) throw Failure(path_ + ": " + errno_text(errno));
  spooled_ = true;
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = platform::read_some(0, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0 || !platform::write_full(fd, buf, size_t(n))) {
      // Kept before close_fd, which could overwrite the errno of the failed read or write.
      int err = errno;
      platform::close_fd(fd);
      throw Failure(std::string(n < 0 ? "standard input: " : path_ + ": ") + errno_text(err));
    }
  }
  if (platform::io().close(fd) != 0) throw Failure(path_ + ": " + errno_text(errno));
}

InputFile::~InputFile() {
  if (spooled_) platform::delete_file(to_utf16(path_).c_str());
}

// Ten zeros and five two-digit fields make 20 characters. The time stops at minutes, so two calls
// within one minute give the same text.
std::string object_version_text() {
  return std::string(10, '0') + platform::format_utc(platform::now(), "%y%m%d%H%M");
}
std::string utc_timestamp() { return platform::format_utc(platform::now(), "%Y-%m-%dT%H:%M:%SZ"); }

// The backslash is escaped too, so a literal "\x0a" in the source cannot be mistaken for an
// escaped newline. The limit counts source bytes: with 256, the result can reach 4 * 256 + 3 =
// 1027 characters.
std::string printable(std::string_view text, size_t limit) {
  std::string out;
  size_t n = std::min(text.size(), limit);
  for (size_t i = 0; i < n; ++i) {
    // Without the cast a byte such as 0xc3 could be a negative char, and the format would print it
    // as ffffffc3.
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(char(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  if (text.size() > limit) out += "...";
  return out;
}

// Relies on the library answering an unknown code with the text "Description". The view need not
// end in a zero, so its four characters are copied into a terminated array first.
bool is_known_type(std::string_view type) {
  if (type.size() != 4) return false;
  char code[5] = {type[0], type[1], type[2], type[3], 0};
  return std::strcmp(ZUL_get_object_desc(code), "Description") != 0;
}

bool is_resumable_type(std::string_view type) {
  return type == "DFSC" || type == "MOTB" || type == "MOTC" || type == "PICA";
}

DirectoryGuard::DirectoryGuard() {
  if (!saved_.valid()) throw Failure("current directory: " + errno_text(errno));
}

// A destructor must not throw, so a failed return is only warned about.
DirectoryGuard::~DirectoryGuard() {
  if (!saved_.restore()) warn("cannot return to the starting directory: " + errno_text(errno));
}

// Leaves saved_ alone, so it can be called repeatedly and the guard still returns to the first
// directory. A relative name counts from the directory current at the call.
void DirectoryGuard::enter(const std::string& dir) const {
  if (!platform::change_directory(to_utf16(dir).c_str())) throw Failure(dir + ": " + errno_text(errno));
}

void ensure_directory(const std::string& dir) {
  std::error_code ec;
  const fs::path p = fs_path(dir);
  // Links are followed, so a link to a directory is accepted as it is.
  if (fs::is_directory(p, ec)) return;
  if (fs::exists(p, ec)) throw Failure(dir + ": not a directory");
  fs::create_directories(p, ec);
  if (ec) throw Failure(dir + ": " + ec.message());
}

}  // namespace zul::tool
