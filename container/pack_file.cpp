// Packing from file to file: the plain bytes stream through the cipher a
// piece at a time, so memory stays the same whatever the object's size;
// the reading and writing overlap the cipher.
// The header carries the CRC-32 of the whole content, so it is written
// last by seeking back on the output, or, when the output cannot seek, the
// input is read twice: once for the CRC, once for the cipher.
#include <zul.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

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
constexpr size_t kPiece = 262144;
// Pieces in flight: one being read, one enciphered, one written, one
// spare.  Every buffer is used by a stream of a piece or more, so memory
// is the same for a 1 MiB input as for a 1 GiB one.
constexpr size_t kRing = 4;
// The most plain bytes one object holds: header and padded payload stay
// within a 32-bit count.
constexpr uint64_t kMaxContent = std::numeric_limits<uint32_t>::max() - obj::kSize - PayloadCipher::kBlock;

int write_failed(int error) {
  report::fail_write(error, "the object could not be written");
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

// Reads the input to its end through BUFFER (kPiece bytes) for the CRC and
// the count of its bytes only.  Gives 0, or -1.
int checksum_pass(int input, uint8_t* buffer, uint32_t& crc, uint64_t& count) {
  crc = 0;
  count = 0;
  for (;;) {
    const ssize_t got = platform::read_full(input, buffer, kPiece);
    if (got < 0) {
      report::fail(ZUL_E_FAIL, "the plain input could not be read");
      return -1;
    }
    count += uint64_t(got);
    if (count > kMaxContent) {
      report::fail(ZUL_E_FAIL, "the plain input is too large for one object");
      return -1;
    }
    crc = crc32_of({buffer, size_t(got)}, crc);
    if (size_t(got) < kPiece) return 0;
  }
}

// The enciphering pass: pieces go round a ring of buffers.  The I/O side
// reads each piece and adds it to the CRC while it is in cache, the
// caller's thread enciphers it (and calls the progress callback), the I/O
// side writes it.  The I/O steps run on a thread of their own, so that the
// file work overlaps the cipher; when the caller's thread would wait for
// one that has not begun (the thread is not scheduled on a busy machine,
// or none could be made) it takes the step itself, so the pass is never
// slower than doing everything in turn.  One step runs at a time, in
// order.
class CipherPass {
 public:
  CipherPass(int input, int output) : input_(input), output_(output) {
    for (Piece& p : ring_) {
      p.bytes.reset(new (std::nothrow) uint8_t[kPiece + PayloadCipher::kBlock]);
      if (!p.bytes) ready_ = false;
    }
  }
  ~CipherPass() { stop(); }
  CipherPass(const CipherPass&) = delete;
  CipherPass& operator=(const CipherPass&) = delete;

  // False when the buffers could not be had.
  bool ready() const { return ready_; }
  // The first buffer, for a pass that only reads (the checksum pass).
  uint8_t* scratch() { return ring_[0].bytes.get(); }

  // Enciphers the whole input into the output, the last block padded;
  // CRC and COUNT of the plain bytes.  Gives 0, or -1 with the reason
  // reported on the caller's thread.
  int run(PayloadCipher& cipher, Progress& progress, uint32_t& crc, uint64_t& count) {
    try {
      io_ = std::thread([this] { io_loop(); });
    } catch (...) {
      // No thread: the caller's thread takes every I/O step below.
    }
    uint64_t done = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      while (fault_ == Fault::none && read_ == ciphered_)
        if (!io_step(lock)) changed_.wait(lock);  // the other side is at it
      if (fault_ != Fault::none) break;
      Piece& p = ring_[ciphered_ % kRing];
      lock.unlock();
      size_t out = p.n & ~(PayloadCipher::kBlock - 1);
      if (p.last) {
        // The end: the rest of the data and the padding make the last block.
        uint8_t block[PayloadCipher::kBlock];
        fill_last_block(p.bytes.get() + out, p.n - out, block);
        std::memcpy(p.bytes.get() + out, block, sizeof block);
        out += sizeof block;
      }
      const bool enciphered = cipher.encipher(p.bytes.get(), p.bytes.get(), out);
      p.out = out;
      done += p.n;
      if (enciphered) progress.at(done);
      lock.lock();
      if (!enciphered) {
        fault_ = Fault::cipher;
        break;
      }
      ++ciphered_;
      changed_.notify_all();
      if (p.last) break;
    }
    while (fault_ == Fault::none && written_ < ciphered_)
      if (!io_step(lock)) changed_.wait(lock);
    lock.unlock();
    stop();
    crc = crc_;
    count = count_;
    switch (fault_) {
      case Fault::none: return 0;
      case Fault::read: report::fail(ZUL_E_FAIL, "the plain input could not be read"); return -1;
      case Fault::too_large: report::fail(ZUL_E_FAIL, "the plain input is too large for one object"); return -1;
      case Fault::cipher: report::fail(ZUL_E_FAIL, "the payload cipher failed"); return -1;
      case Fault::write: return write_failed(write_errno_);
    }
    return -1;
  }

 private:
  enum class Fault { none, read, too_large, write, cipher };
  struct Piece {
    std::unique_ptr<uint8_t[]> bytes;  // kPiece plain bytes and room for the padding
    size_t n = 0;                      // plain bytes read
    size_t out = 0;                    // bytes to write once enciphered
    bool last = false;                 // the input ended in this piece
  };

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (io_.joinable()) io_.join();
  }

  void io_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] {
        return stopping_ || fault_ != Fault::none ||
               (!stepping_ && (written_ < ciphered_ || (!input_done_ && read_ < written_ + kRing)));
      });
      if (stopping_ || fault_ != Fault::none) return;
      io_step(lock);
    }
  }

  // One step of the I/O side, with LOCK held on entry and exit but not
  // during the system call: the oldest enciphered piece written, else the
  // next piece read while a buffer is free.  False, doing nothing, while
  // the other thread is in a step.
  bool io_step(std::unique_lock<std::mutex>& lock) {
    if (stepping_) return false;
    stepping_ = true;
    if (written_ < ciphered_) {
      const Piece& p = ring_[written_ % kRing];
      lock.unlock();
      const bool wrote = platform::write_full(output_, p.bytes.get(), p.out);
      const int error = errno;
      lock.lock();
      if (wrote) {
        ++written_;
      } else {
        fault_ = Fault::write;
        write_errno_ = error;
      }
    } else if (!input_done_ && read_ < written_ + kRing) {
      Piece& p = ring_[read_ % kRing];
      lock.unlock();
      const ssize_t got = platform::read_full(input_, p.bytes.get(), kPiece);
      if (got >= 0) {
        // The CRC and the count belong to the I/O side alone.
        p.n = size_t(got);
        p.last = p.n < kPiece;
        count_ += p.n;
        crc_ = crc32_of({p.bytes.get(), p.n}, crc_);
      }
      lock.lock();
      if (got < 0) {
        fault_ = Fault::read;
      } else if (count_ > kMaxContent) {
        fault_ = Fault::too_large;
      } else {
        input_done_ = p.last;
        ++read_;
      }
    }
    stepping_ = false;
    changed_.notify_all();
    return true;
  }

  const int input_, output_;
  bool ready_ = true;
  std::array<Piece, kRing> ring_;
  std::thread io_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Pieces read, enciphered and written so far: written <= enciphered <=
  // read <= written + kRing; piece k lives in ring_[k % kRing].
  uint64_t read_ = 0, ciphered_ = 0, written_ = 0;
  bool input_done_ = false;
  bool stepping_ = false;  // an I/O step is under way
  bool stopping_ = false;
  Fault fault_ = Fault::none;
  int write_errno_ = 0;
  uint32_t crc_ = 0;
  uint64_t count_ = 0;
};

int pack_file(int input, int output, const char* type, const char* description, const char* version,
              ZUL_obj_header* out_header, uint32_t* out_content_length, ZUL_progress_callback callback) {
  if (input < 0 || output < 0 || type == nullptr || description == nullptr || version == nullptr) return -1;
  CipherPass pass(input, output);
  if (!pass.ready()) {
    report::fail(ZUL_E_NO_MEMORY, "no memory for the packing buffers");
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
    if (!platform::write_full(output, header, sizeof header)) return write_failed(errno);
    if (pass.run(cipher, progress, crc, count) != 0) return -1;
    const uint64_t padded = count + padding_after(count);
    write_packed_header(header, type, description, version, uint32_t(padded), crc);
    const off_t end = output_start + off_t(obj::kSize + padded);
    if (platform::seek(output, output_start, SEEK_SET) != output_start ||
        !platform::write_full(output, header, sizeof header) || platform::seek(output, end, SEEK_SET) != end)
      return write_failed(errno);
  } else if (input_start >= 0) {
    if (checksum_pass(input, pass.scratch(), crc, count) != 0) return -1;
    const uint64_t padded = count + padding_after(count);
    write_packed_header(header, type, description, version, uint32_t(padded), crc);
    if (platform::seek(input, input_start, SEEK_SET) != input_start) {
      report::fail(ZUL_E_FAIL, "the plain input could not be read again");
      return -1;
    }
    if (!platform::write_full(output, header, sizeof header)) return write_failed(errno);
    uint32_t second_crc = 0;
    uint64_t second_count = 0;
    if (pass.run(cipher, progress, second_crc, second_count) != 0) return -1;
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
