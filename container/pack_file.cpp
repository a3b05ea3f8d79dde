// Packing from file to file: the plain bytes stream through the cipher a
// piece at a time, so memory stays the same whatever the object's size.
// The header carries the CRC-32 of the whole content, so it is written
// last by seeking back on the output, or, when the output cannot seek, the
// input is read twice: once for the CRC, once for the cipher.
#include <zul.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "boundary/c_boundary.h"
#include "container/checksum.h"
#include "container/fields.h"
#include "container/packing.h"
#include "container/payload_cipher.h"
#include "platform/platform.h"
#include "report/report.h"

namespace zul {
namespace {

// A multiple of the cipher block: only the last read of a stream can hold
// a partial block.
constexpr size_t kPiece = 65536;
// The most plain bytes one object holds: header and padded payload stay
// within a 32-bit count.
constexpr uint64_t kMaxContent = std::numeric_limits<uint32_t>::max() - obj::kSize - PayloadCipher::kBlock;

bool seekable(int fd) { return platform::seek(fd, 0, SEEK_CUR) >= 0; }

int write_failed() {
  report::fail(errno == ENOSPC ? ZUL_E_DISK_FULL : ZUL_E_FAIL, "the object could not be written");
  return -1;
}

struct Progress {
  ZUL_progress_callback callback;
  uint64_t total;  // plain bytes expected, 0 when unknown
  uint64_t shown = 0;
  void at(uint64_t done) {
    if (callback == nullptr || total == 0) return;
    // One call per 1/500 step at most, and never 500 before the end.
    const uint64_t value = std::min<uint64_t>(499, done * ZUL_PROGRESS_DONE / total);
    if (value > shown) callback(int(shown = value));
  }
};

// Reads the input to its end through BUFFER.  With CIPHER, every whole
// block is enciphered and written to OUTPUT, and the last block is padded;
// without, only the CRC and the count are taken.  Gives 0, or -1.
int stream(int input, int output, uint8_t* buffer, PayloadCipher* cipher, uint32_t& crc,
           uint64_t& count, Progress& progress) {
  crc = 0;
  count = 0;
  for (;;) {
    const ssize_t got = platform::read_full(input, buffer, kPiece);
    if (got < 0) {
      report::fail(ZUL_E_FAIL, "the plain input could not be read");
      return -1;
    }
    const size_t n = size_t(got);
    count += n;
    if (count > kMaxContent) {
      report::fail(ZUL_E_FAIL, "the plain input is too large for one object");
      return -1;
    }
    crc = crc32_of({buffer, n}, crc);
    const size_t whole = n & ~(PayloadCipher::kBlock - 1);
    if (cipher != nullptr) {
      size_t out = whole;
      if (n < kPiece) {
        // The end: the rest of the data and the padding make the last block.
        uint8_t last[PayloadCipher::kBlock];
        fill_last_block(buffer + whole, n - whole, last);
        std::memcpy(buffer + whole, last, sizeof last);
        out += sizeof last;
      }
      if (!cipher->encipher(buffer, buffer, out)) {
        report::fail(ZUL_E_FAIL, "the payload cipher failed");
        return -1;
      }
      if (!platform::write_full(output, buffer, out)) return write_failed();
    }
    progress.at(count);
    if (n < kPiece) return 0;
  }
}

int pack_file(int input, int output, const char* type, const char* description, const char* version,
              ZUL_obj_header* out_header, uint32_t* out_content_length, ZUL_progress_callback callback) {
  if (input < 0 || output < 0 || type == nullptr || description == nullptr || version == nullptr) return -1;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kPiece]);
  if (!buffer) {
    report::fail(ZUL_E_NO_MEMORY, "no memory for the packing buffer");
    return -1;
  }
  const off_t input_start = platform::seek(input, 0, SEEK_CUR);
  const int64_t input_size = platform::size_of(input);
  Progress progress{callback, input_start >= 0 && input_size > input_start ? uint64_t(input_size - input_start) : 0};

  uint8_t header[obj::kSize];
  uint32_t crc = 0;
  uint64_t count = 0;
  PayloadCipher cipher;
  if (!cipher.ready()) {
    report::fail(ZUL_E_FAIL, "the payload cipher is not available");
    return -1;
  }
  const off_t output_start = platform::seek(output, 0, SEEK_CUR);
  if (output_start >= 0) {
    // Room for the header, the payload, then the header over the room.
    std::memset(header, 0, sizeof header);
    if (!platform::write_full(output, header, sizeof header)) return write_failed();
    if (stream(input, output, buffer.get(), &cipher, crc, count, progress) != 0) return -1;
    const uint64_t padded = count + padding_after(count);
    write_packed_header(header, type, description, version, uint32_t(padded), crc);
    const off_t end = output_start + off_t(obj::kSize + padded);
    if (platform::seek(output, output_start, SEEK_SET) != output_start ||
        !platform::write_full(output, header, sizeof header) || platform::seek(output, end, SEEK_SET) != end)
      return write_failed();
  } else if (input_start >= 0) {
    Progress none{nullptr, 0};
    if (stream(input, -1, buffer.get(), nullptr, crc, count, none) != 0) return -1;
    const uint64_t padded = count + padding_after(count);
    write_packed_header(header, type, description, version, uint32_t(padded), crc);
    if (platform::seek(input, input_start, SEEK_SET) != input_start) {
      report::fail(ZUL_E_FAIL, "the plain input could not be read again");
      return -1;
    }
    if (!platform::write_full(output, header, sizeof header)) return write_failed();
    uint32_t second_crc = 0;
    uint64_t second_count = 0;
    if (stream(input, output, buffer.get(), &cipher, second_crc, second_count, progress) != 0) return -1;
    // The header went out first: content that changed in between would
    // make it lie.
    if (second_crc != crc || second_count != count) {
      report::fail(ZUL_E_FAIL, "the plain input changed while it was packed");
      return -1;
    }
  } else {
    report::fail(ZUL_E_FAIL, "packing needs an input or an output that can seek");
    return -1;
  }
  if (out_header != nullptr) std::memcpy(out_header, header, sizeof header);
  if (out_content_length != nullptr) *out_content_length = uint32_t(count);
  if (callback != nullptr) callback(ZUL_PROGRESS_DONE);
  return 0;
}

}  // namespace
}  // namespace zul

extern "C" ZUL_API int ZUL_pack_obj_ff(int input, int output, const char* type, const char* description,
                                       const char* version, ZUL_obj_header* out_header,
                                       uint32_t* out_content_length, ZUL_progress_callback progress) {
  if (out_content_length != nullptr) *out_content_length = 0;
  return zul::boundary::guarded(-1, [&] {
    return zul::pack_file(input, output, type, description, version, out_header, out_content_length, progress);
  });
}
