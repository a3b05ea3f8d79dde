// Kinds of file, renames, temporary files and the working directory on
// Windows.
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <vector>

#include "platform/win32/win32.h"

namespace zul::platform {

namespace {
// File kinds come from the attribute bits, whether the file is given by descriptor or by name, and
// failed system calls become errno values or plain failure results. Temporary files and
// directories both get their names from a template ending in XXXXXX, with at most 100 tries. The
// saved working directory is read once on construction and is set again only when restore() is
// called.
FileKind kind_of_attributes(DWORD attributes) {
  if (attributes == INVALID_FILE_ATTRIBUTES) return FileKind::kMissing;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileKind::kDirectory;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return FileKind::kCharacterDevice;
  return FileKind::kRegular;
}
}  // namespace

FileKind kind_of(int fd) {
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) return FileKind::kMissing;
  switch (::GetFileType(h)) {
    case FILE_TYPE_DISK: {
      BY_HANDLE_FILE_INFORMATION info;
      // The handle is already known to be a disk file, so it counts as regular when its attributes
      // cannot be read.
      if (!::GetFileInformationByHandle(h, &info)) return FileKind::kRegular;
      return kind_of_attributes(info.dwFileAttributes);
    }
    case FILE_TYPE_PIPE: return FileKind::kFifo;
    case FILE_TYPE_CHAR: return FileKind::kCharacterDevice;
    default: return FileKind::kOther;
  }
}

FileKind kind_by_name(const char16_t* name, bool links_followed) {
  if (name == nullptr) return FileKind::kMissing;
  DWORD attributes = ::GetFileAttributesW(win32::wide(name));
  // These attributes belong to the link and not to its target. The test must come before
  // kind_of_attributes, since a link to a directory also carries the directory bit and would pass
  // for one.
  if (!links_followed && attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return FileKind::kOther;
  return kind_of_attributes(attributes);
}

int open_write_existing(const char16_t* name) {
  if (name == nullptr) return -1;
  return io().open(to_utf8(name).c_str(), _O_WRONLY | _O_BINARY | _O_NOINHERIT, 0);
}

bool rename_file(const char16_t* from, const char16_t* to, bool replace) {
  if (from == nullptr || to == nullptr) {
    errno = EINVAL;
    return false;
  }
  // Windows does not replace a read-only file; wine run by root does, so
  // the attribute is checked here first.
  if (replace) {
    const DWORD attributes = ::GetFileAttributesW(win32::wide(to));
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
      errno = EACCES;
      return false;
    }
  }
  if (::MoveFileExW(win32::wide(from), win32::wide(to), replace ? MOVEFILE_REPLACE_EXISTING : 0)) return true;
  DWORD error = ::GetLastError();
  errno = error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? EEXIST
          : error == ERROR_ACCESS_DENIED                              ? EACCES
          : error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ENOENT
                                                                           : EIO;
  return false;
}

void make_ordinary(int) {}

int create_temporary(const std::string& directory) {
  // An open file cannot be deleted here: the system deletes it on its
  // last close instead.
  std::u16string name;
  const std::u16string pattern = to_utf16(directory + "\\zul-spool-XXXXXX");
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = create_unique(pattern, name);
    if (fd < 0) return -1;
    ::_close(fd);
    // Without _O_CREAT this opens only the file just made; _O_TEMPORARY is what has it deleted on
    // the last close.
    fd = ::_wopen(win32::wide(name.c_str()), _O_RDWR | _O_BINARY | _O_NOINHERIT | _O_TEMPORARY, 0);
    if (fd >= 0) return fd;
  }
  return -1;
}

std::string temporary_directory() {
  wchar_t path[MAX_PATH + 2];
  DWORD n = ::GetTempPathW(DWORD(MAX_PATH + 2), path);
  // A result beyond the buffer is the size needed, with no path stored. The loop below drops
  // trailing separators, so "C:\Temp\" becomes "C:\Temp", but "C:\" stays whole, because "C:"
  // alone means the current directory of that drive.
  if (n == 0 || n > MAX_PATH + 1) return ".";
  while (n > 1 && (path[n - 1] == L'\\' || path[n - 1] == L'/') && !(n == 3 && path[1] == L':')) --n;
  return win32::narrow(std::wstring_view(path, n));
}

bool make_unique_directory(std::string& path_template) {
  if (path_template.size() < 6 || path_template.compare(path_template.size() - 6, 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return false;
  }
  // The directory inherits the access list of its parent (the user's own
  // temporary directory).
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The letters are written into the caller's string, which on success therefore holds the name
    // of the new directory.
    win32::fill_unique_letters(path_template.data() + path_template.size() - 6);
    if (::CreateDirectoryW(win32::wide(path_template).c_str(), nullptr)) return true;
    // Only a name already taken is worth another try; other errors would most likely repeat.
    if (::GetLastError() != ERROR_ALREADY_EXISTS) {
      errno = EACCES;
      return false;
    }
  }
  errno = EEXIST;
  return false;
}

bool change_directory(const char16_t* name) {
  return name != nullptr && ::SetCurrentDirectoryW(win32::wide(name)) != 0;
}

SavedDirectory::SavedDirectory() {
  DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return;
  std::vector<wchar_t> path(n + 1);
  DWORD got = ::GetCurrentDirectoryW(DWORD(path.size()), path.data());
  // The first call counts the terminating zero and this one does not. A result as large as the
  // buffer means the directory changed to a longer name in between; path_ then stays empty and
  // valid() is false.
  if (got == 0 || got >= path.size()) return;
  path_.assign(path.begin(), path.begin() + got);
}
SavedDirectory::~SavedDirectory() = default;
bool SavedDirectory::valid() const { return !path_.empty(); }
bool SavedDirectory::restore() const { return valid() && change_directory(path_.c_str()); }

}  // namespace zul::platform
