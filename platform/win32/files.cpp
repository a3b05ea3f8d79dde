// Files by UTF-16 name on Windows: always binary, never inherited by child
// processes, 64-bit sizes; attributes and deletion by the system's calls.
#include <algorithm>
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include "platform/win32/win32.h"

namespace zul::platform {

namespace {
constexpr int kRawBytes = _O_BINARY | _O_NOINHERIT;
}  // namespace

int open_read(const char16_t* name) {
  if (name == nullptr) return -1;
  return io().open(to_utf8(name).c_str(), _O_RDONLY | kRawBytes, 0);
}

int open_read_write(const char16_t* name, bool create, int mode) {
  if (name == nullptr) return -1;
  return io().open(to_utf8(name).c_str(), _O_RDWR | kRawBytes | (create ? _O_CREAT : 0), mode);
}

int open_read_write_no_link(const char16_t* name, bool create, int mode) {
  if (name == nullptr) return -1;
  // The C run-time's open cannot refuse a link: a name that is a reparse
  // point (a symbolic link or a junction) is refused before it is opened.
  const DWORD attributes = ::GetFileAttributesW(units_as<wchar_t>(name));
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    errno = ELOOP;
    return -1;
  }
  return open_read_write(name, create, mode);
}

int64_t size_of(int fd) {
  struct _stati64 st;
  if (::_fstati64(fd, &st) != 0) return -1;
  return int64_t(st.st_size);
}

bool exists(const char16_t* name) {
  return name != nullptr && ::GetFileAttributesW(win32::wide(name)) != INVALID_FILE_ATTRIBUTES;
}

bool exists_utf8(const char* path) {
  return path != nullptr && ::GetFileAttributesW(win32::wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

int64_t size_by_name(const char16_t* name) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (name == nullptr || !::GetFileAttributesExW(win32::wide(name), GetFileExInfoStandard, &data))
    return -1;
  return int64_t(uint64_t(data.nFileSizeHigh) << 32 | data.nFileSizeLow);
}

bool is_read_only(const char16_t* name) {
  if (name == nullptr) return false;
  DWORD attributes = ::GetFileAttributesW(win32::wide(name));
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

bool set_read_only(const char16_t* name, bool read_only) {
  if (name == nullptr) return false;
  DWORD attributes = ::GetFileAttributesW(win32::wide(name));
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  attributes = read_only ? (attributes | FILE_ATTRIBUTE_READONLY)
                         : (attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
  // FILE_ATTRIBUTE_NORMAL must stand alone; 0 means the same.
  if (attributes == FILE_ATTRIBUTE_NORMAL) attributes = 0;
  return ::SetFileAttributesW(win32::wide(name), attributes ? attributes : FILE_ATTRIBUTE_NORMAL) != 0;
}

bool delete_file(const char16_t* name) {
  if (name == nullptr) return false;
  if (is_read_only(name)) set_read_only(name, false);
  return ::DeleteFileW(win32::wide(name)) != 0;
}

int open_config(const char* path) {
  if (path == nullptr) return -1;
  return io().open(path, _O_RDONLY | kRawBytes, 0);
}

bool file_access(int fd, FileAccess& out) {
  struct _stati64 st;
  if (::_fstati64(fd, &st) != 0) return false;
  out.regular = (st.st_mode & _S_IFMT) == _S_IFREG;
  out.others_may_read = win32::others_may_read(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)));
  return true;
}

ssize_t read_at(int fd, void* buf, size_t n, int64_t offset) {
  // ReadFile at an offset of its own, whatever the C run time's position
  // (which it moves: callers that read on seek first).
  HANDLE h = HANDLE(::_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  size_t done = 0;
  auto* p = static_cast<uint8_t*>(buf);
  while (done < n) {
    OVERLAPPED at{};
    const uint64_t where = uint64_t(offset) + done;
    at.Offset = DWORD(where & 0xFFFFFFFFu);
    at.OffsetHigh = DWORD(where >> 32);
    DWORD got = 0;
    const DWORD want = DWORD(std::min<size_t>(n - done, 1u << 30));
    if (!::ReadFile(h, p + done, want, &got, &at)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      errno = EIO;
      return -1;
    }
    if (got == 0) break;
    done += got;
  }
  return ssize_t(done);
}

}  // namespace zul::platform
