// The root held open by handle without delete sharing, so that it can be
// neither renamed nor removed while it is served and its full name keeps
// naming it; its files are opened with the reparse point itself rather
// than what it points at (FILE_FLAG_OPEN_REPARSE_POINT), and a symbolic
// link, junction or other reparse point is refused.
#include "platform/root_directory.h"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "platform/win32/win32.h"

namespace zul::platform {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

FileStamp stamp_from(const BY_HANDLE_FILE_INFORMATION& info) {
  FileStamp s;
  s.size = uint64_t(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
  // 100-nanosecond units; stamps are only compared with each other.
  s.mtime_ns = int64_t(uint64_t(info.ftLastWriteTime.dwHighDateTime) << 32 | info.ftLastWriteTime.dwLowDateTime) * 100;
  s.inode = uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
  return s;
}

bool regular(HANDLE h, const BY_HANDLE_FILE_INFORMATION& info) {
  return (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
         ::GetFileType(h) == FILE_TYPE_DISK;
}

// A name of the directory itself: no separator, no stream (':'), not a
// path step.
bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string::npos;
}

int errno_of_last_error() {
  switch (::GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_ACCESS_DENIED: return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EBUSY;
    case ERROR_INVALID_NAME: return EINVAL;
    default: return EIO;
  }
}

}  // namespace

RootDirectory::RootDirectory(const std::string& path) {
  const std::wstring name = win32::wide(path);
  HANDLE h = ::CreateFileW(name.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  BY_HANDLE_FILE_INFORMATION info{};
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error(path + ": cannot be opened (error " + std::to_string(::GetLastError()) + ")");
  if (!::GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    ::CloseHandle(h);
    throw std::runtime_error(path + ": not a directory");
  }
  handle_ = h;
  wchar_t full[32768];
  const DWORD n = ::GetFullPathNameW(name.c_str(), DWORD(std::size(full)), full, nullptr);
  std::wstring at = n > 0 && n < std::size(full) ? std::wstring(full, n) : name;
  while (at.size() > 3 && (at.back() == L'\\' || at.back() == L'/')) at.pop_back();
  path_.assign(at.begin(), at.end());
}

RootDirectory::~RootDirectory() {
  if (handle_ != nullptr) ::CloseHandle(HANDLE(handle_));
}

std::vector<std::string> RootDirectory::names() const {
  std::vector<std::string> out;
  const std::wstring pattern = std::wstring(path_.begin(), path_.end()) + L"\\*";
  WIN32_FIND_DATAW found;
  HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return out;
  do {
    std::string name = win32::narrow(found.cFileName);
    if (name != "." && name != "..") out.push_back(std::move(name));
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  std::sort(out.begin(), out.end());
  return out;
}

int RootDirectory::open_file(const std::string& name) const {
  if (!plain_name(name)) {
    errno = EINVAL;
    return -1;
  }
  const std::wstring full = std::wstring(path_.begin(), path_.end()) + L"\\" + win32::wide(name);
  // Backup semantics let a directory open too, so that it is told apart
  // from a file that may not be read.
  HANDLE h = ::CreateFileW(full.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    errno = errno_of_last_error();
    return -1;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info) || !regular(h, info)) {
    const bool link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    ::CloseHandle(h);
    errno = link ? ELOOP : EINVAL;
    return -1;
  }
  const int fd = ::_open_osfhandle(intptr_t(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    errno = EMFILE;
  }
  return fd;
}

std::optional<FileStamp> RootDirectory::stamp(const std::string& name, bool* is_regular) const {
  if (!plain_name(name)) return std::nullopt;
  const std::wstring full = std::wstring(path_.begin(), path_.end()) + L"\\" + win32::wide(name);
  HANDLE h = ::CreateFileW(full.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool got = ::GetFileInformationByHandle(h, &info) != 0;
  const bool plain = got && regular(h, info);
  ::CloseHandle(h);
  if (!got) return std::nullopt;
  if (is_regular) *is_regular = plain;
  return stamp_from(info);
}

FileStamp stamp_of(int fd) {
  BY_HANDLE_FILE_INFORMATION info{};
  HANDLE h = HANDLE(::_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(h, &info)) return {};
  return stamp_from(info);
}

std::string reopen_name(int fd) {
  HANDLE h = HANDLE(::_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) return {};
  std::wstring name(32768, L'\0');
  const DWORD n = ::GetFinalPathNameByHandleW(h, name.data(), DWORD(name.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n == 0 || n >= name.size()) return {};
  name.resize(n);
  return win32::narrow(name);
}

bool delete_while_open(const std::string&) { return false; }  // an open file keeps its name here

}  // namespace zul::platform
