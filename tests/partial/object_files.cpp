/*
 * Builds sealed object headers for the partial-object tests, and can stand between the library and
 * the system's I/O to count calls and fail chosen ones. An ObjectSpec goes through header_of, and
 * write_object puts payload bytes behind the result. While a FaultyIo lives, the platform uses a
 * table of wrappers that find its settings and counters through one global pointer, so two must
 * not live at once.
 */
#include "object_files.h"

#include <errno.h>
#include <fcntl.h>

#include <set>

#include "container/checksum.h"
#include "container/fields.h"
#include "support/test_support.h"

namespace zul::test {

std::vector<uint8_t> header_of(const ObjectSpec& spec) {
  std::vector<uint8_t> h(obj::kSize, 0);
  // Texts are copied byte for byte so that cases may hold any byte.
  auto put_text = [&h](size_t offset, size_t width, const std::string& text) {
    for (size_t i = 0; i < width && i < text.size(); ++i) h[offset + i] = uint8_t(text[i]);
  };
  put_text(obj::kType, obj::kTypeWidth, spec.type);
  put_text(obj::kDescription, obj::kDescriptionWidth, "Pattern Pack C");
  put_text(obj::kVersion, obj::kVersionWidth, spec.version);
  put_text(obj::kPackageVersion, obj::kPackageVersionWidth, spec.package_version);
  store_le32(&h[obj::kFlags], spec.flags);
  store_le32(&h[obj::kPayloadLen], spec.payload_len);
  store_le32(&h[obj::kHeaderLen], spec.header_len);
  store_le32(&h[obj::kPieceOffset], spec.piece_offset);
  store_le32(&h[obj::kPayloadCrc], spec.payload_crc);
  // Sealing comes last, since a field changed after it no longer fits the stored checksum.
  seal_object_header(h.data());
  return h;
}

// The payload length in SPEC is not checked against BYTES, so a case can declare 5000 and write
// 20.
void write_object(const std::string& name, const ObjectSpec& spec, std::span<const uint8_t> bytes) {
  std::vector<uint8_t> file = header_of(spec);
  file.insert(file.end(), bytes.begin(), bytes.end());
  write_file(name, file);
}

uint32_t header_field(const std::vector<uint8_t>& file, size_t offset) {
  return file.size() >= obj::kSize ? load_le32(&file[offset]) : 0;
}

bool header_sound(const std::vector<uint8_t>& file) {
  return file.size() >= obj::kSize &&
         object_header_crc(file.data()) == load_le32(&file[obj::kHeaderCrc]);
}

namespace {

FaultyIo* g_faults = nullptr;
// Descriptors that f_open opened O_RDWR. f_close drops them because the system gives the numbers
// out again, perhaps to a read-only file.
std::set<int> g_rw_fds;

int f_open(const char* path, int flags, int mode) {
  if (g_faults->fail_open_existing_rw && (flags & O_ACCMODE) == O_RDWR && !(flags & O_CREAT)) {
    errno = EACCES;
    return -1;
  }
  int fd = platform::system_io().open(path, flags, mode);
  if (fd >= 0 && (flags & O_ACCMODE) == O_RDWR) g_rw_fds.insert(fd);
  return fd;
}
ssize_t f_read(int fd, void* buf, size_t n) {
  // Counting before comparing makes the setting 1-based and lets 0 mean no failure; a failed call
  // still counts in READS.
  if (++g_faults->reads == g_faults->fail_read_at ||
      (g_faults->fail_read_rw && g_rw_fds.count(fd))) {
    errno = EIO;
    return -1;
  }
  g_faults->largest_read = std::max(g_faults->largest_read, n);
  ssize_t r = platform::system_io().read(fd, buf, n);
  if (r > 0) g_faults->bytes_read += uint64_t(r);
  return r;
}
ssize_t f_write(int fd, const void* buf, size_t n) {
  if (++g_faults->writes == g_faults->fail_write_at) {
    errno = EIO;
    return -1;
  }
  ssize_t w = platform::system_io().write(fd, buf, n);
  if (w > 0) g_faults->bytes_written += uint64_t(w);
  return w;
}
off_t f_seek(int fd, off_t offset, int whence) {
  if (++g_faults->seeks == g_faults->fail_seek_at) {
    errno = EINVAL;
    return -1;
  }
  return platform::system_io().seek(fd, offset, whence);
}
int f_close(int fd) {
  g_rw_fds.erase(fd);
  return platform::system_io().close(fd);
}

// Descriptors made by create_unique bypass f_open, so fail_read_rw does not reach them.
const platform::Io kFaultyIo{f_open, f_read, f_write, f_seek, f_close,
                             platform::system_io().recv, platform::system_io().send,
                             platform::system_io().sock_close,
                             platform::system_io().create_unique, nullptr};

}  // namespace

FaultyIo::FaultyIo() {
  g_faults = this;
  g_rw_fds.clear();
  platform::set_io(&kFaultyIo);
}

FaultyIo::~FaultyIo() {
  // The table goes before the pointer, since the wrappers use g_faults without a null test.
  platform::set_io(nullptr);
  g_faults = nullptr;
}

}  // namespace zul::test
