// Helper for scripts/peak-memory-unpack.
//   unpack_file make OBJECT_FILE PLAIN_BYTES   writes an enciphered object
//       of that many plain bytes, streaming, in bounded memory;
//   unpack_file unpack OBJECT_FILE OUTPUT      runs ZUL_unpack_obj_ff.
// Exit status 0 on success.
#include <fcntl.h>
#include <unistd.h>
#include <zul.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "container/checksum.h"
#include "container/fields.h"
#include "container/payload_cipher.h"

namespace {

// A single write may take fewer bytes than asked, so the loop moves on by what was taken. A zero
// or negative result ends it as failure.
bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

int make(const char* path, unsigned long long n) {
  // The 136 is the 128-byte header plus the largest padding, 8, so the whole object's size still
  // fits in 32 bits.
  if (n > 0xFFFFFFFFull - 136) return 2;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return 1;
  // A zeroed header holds the place, because the payload checksum is known only after the last
  // chunk.
  uint8_t header[128] = {};
  if (!write_all(fd, header, sizeof header)) return 1;

  // Same payload and padding as packing gives, enciphered chunk by chunk.
  zul::PayloadCipher cipher;
  std::vector<uint8_t> chunk(1 << 20), out(chunk.size() + 8);
  uint32_t crc = 0, x = 0x9e3779b9;
  unsigned long long left = n;
  // Padding is 1 to 8 bytes, each holding the count: n = 13 gives 3, and n = 16 gives a full 8.
  const uint8_t p = uint8_t(8 - n % 8);
  // The loop runs at least once, so n = 0 still writes a block of 8 padding bytes.
  for (bool last = false; !last;) {
    size_t count = left < chunk.size() ? size_t(left) : chunk.size();
    for (size_t i = 0; i < count; ++i) {
      x = x * 1664525u + 1013904223u;
      chunk[i] = uint8_t(x >> 24);
    }
    // The checksum covers the plain bytes, before enciphering and without the padding.
    crc = zul::crc32_of({chunk.data(), count}, crc);
    left -= count;
    last = left == 0;
    size_t total = count;
    // Earlier chunks are a full 1 MiB, a multiple of 8, so only the last needs padding. It may
    // itself be full, hence the 8 spare bytes in out.
    if (last) {
      std::memcpy(out.data(), chunk.data(), count);
      std::memset(out.data() + count, p, p);
      total += p;
      if (!cipher.encipher(out.data(), out.data(), total)) return 1;
    } else if (!cipher.encipher(chunk.data(), out.data(), total)) {
      return 1;
    }
    if (!write_all(fd, out.data(), total)) return 1;
  }

  std::memcpy(header, "DFSA", 4);
  zul::store_le32(header + zul::obj::kFlags, ZUL_OBJ_ENCIPHERED);
  zul::store_le32(header + zul::obj::kPayloadLen, uint32_t(n + p));
  zul::store_le32(header + zul::obj::kHeaderLen, 128);
  zul::store_le32(header + zul::obj::kPayloadCrc, crc);
  // Sealing comes after the other fields are set, since its checksum covers them.
  zul::seal_object_header(header);
  if (::pwrite(fd, header, sizeof header, 0) != ssize_t(sizeof header)) return 1;
  return ::close(fd) == 0 ? 0 : 1;
}

int unpack(const char* in_path, const char* out_path) {
  int in = ::open(in_path, O_RDONLY);
  int out = ::open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (in < 0 || out < 0) return 1;
  int r = ZUL_unpack_obj_ff(in, out, 0, nullptr);
  ::close(in);
  ::close(out);
  return r == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "make") == 0)
    return make(argv[2], std::strtoull(argv[3], nullptr, 10));
  if (argc == 4 && std::strcmp(argv[1], "unpack") == 0) return unpack(argv[2], argv[3]);
  std::fprintf(stderr, "usage: unpack_file make OBJECT PLAIN_BYTES | unpack OBJECT OUTPUT\n");
  return 2;
}
