#include "container/payload_sink.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "container/checksum.h"
#include "platform/platform.h"

namespace zul {

payload_sink::~payload_sink() {
  if (inflating) inflateEnd(&inflate_stream);
}

void payload_sink::to_memory(uint8_t* block, size_t size) {
  mode = sink_mode::memory;
  cursor = block;
  room = size;
}

void payload_sink::to_file(int output) {
  mode = sink_mode::file;
  fd = output;
}

bool payload_sink::start_inflate() {
  if (inflating) return true;
  if (mode == sink_mode::file) {
    window.reset(new (std::nothrow) uint8_t[kPayloadChunk]);
    if (!window) return false;
  }
  inflate_stream = z_stream{};
  if (inflateInit(&inflate_stream) != Z_OK) return false;
  inflating = true;
  return true;
}

int store_to_sink(std::span<const uint8_t> bytes, payload_sink& sink) {
  if (sink.mode == sink_mode::file) {
    if (!bytes.empty() && !platform::write_full(sink.fd, bytes.data(), bytes.size())) return -1;
  } else {
    if (sink.room < bytes.size()) return -1;
    if (!bytes.empty()) std::memcpy(sink.cursor, bytes.data(), bytes.size());
    sink.cursor += bytes.size();
    sink.room -= bytes.size();
  }
  sink.crc = crc32_of(bytes, sink.crc);
  return 0;
}

namespace {

// zlib counts in uInt; every caller hands at most a 32-bit count, the
// memory block included, but refuse anything larger rather than cut it.
bool fits_uint(size_t n) { return n <= size_t(UINT_MAX); }

int inflate_into_memory(payload_sink& sink) {
  z_stream& z = sink.inflate_stream;
  if (!fits_uint(sink.room)) return -1;
  z.next_out = sink.cursor;
  z.avail_out = uInt(sink.room);
  int r = inflate(&z, Z_SYNC_FLUSH);
  if (r < 0 || r == Z_NEED_DICT) return -1;
  size_t produced = sink.room - z.avail_out;
  sink.crc = crc32_of({sink.cursor, produced}, sink.crc);
  sink.cursor += produced;
  sink.room -= produced;
  // Input left because the room ran out is dropped.  Content that does not
  // fit is refused here rather than left to the content check, which a
  // shortened content could still pass (an empty one has the CRC 0): one
  // byte more is asked for, and the stream may only end or stay silent.
  if (r != Z_STREAM_END && sink.room == 0 && z.avail_in != 0) {
    uint8_t probe;
    z.next_out = &probe;
    z.avail_out = 1;
    r = inflate(&z, Z_SYNC_FLUSH);
    if (z.avail_out == 0 || r == Z_NEED_DICT || (r < 0 && r != Z_BUF_ERROR)) return -1;
  }
  return 0;
}

int inflate_into_file(payload_sink& sink) {
  z_stream& z = sink.inflate_stream;
  uint8_t* window = sink.window.get();
  for (;;) {
    z.next_out = window;
    z.avail_out = uInt(kPayloadChunk);
    int r = inflate(&z, Z_SYNC_FLUSH);
    if (r == Z_BUF_ERROR) break;  // no progress possible: wait for more input
    if (r < 0 || r == Z_NEED_DICT) return -1;
    size_t produced = kPayloadChunk - z.avail_out;
    if (produced != 0) {
      if (!platform::write_full(sink.fd, window, produced)) return -1;
      sink.crc = crc32_of({window, produced}, sink.crc);
    }
    if (r == Z_STREAM_END) break;
    // A full window may leave output pending: go round again.
    if (z.avail_in == 0 && z.avail_out != 0) break;
  }
  return 0;
}

}  // namespace

int inflate_to_sink(std::span<const uint8_t> bytes, payload_sink& sink) {
  if (!sink.inflating || !fits_uint(bytes.size())) return -1;
  z_stream& z = sink.inflate_stream;
  // zlib does not write through next_in.
  z.next_in = const_cast<Bytef*>(bytes.data());
  z.avail_in = uInt(bytes.size());
  int r = sink.mode == sink_mode::file ? inflate_into_file(sink) : inflate_into_memory(sink);
  z.next_in = nullptr;
  z.avail_in = 0;
  return r;
}

cipher_stream_ptr make_cipher_stream(sink_operation operation, payload_sink& sink) {
  cipher_stream_ptr stream(new (std::nothrow) cipher_stream{operation, &sink, PayloadCipher()});
  if (stream != nullptr && !stream->cipher.ready()) stream.reset();
  return stream;
}

void free_cipher_stream(cipher_stream* stream) { delete stream; }

int64_t feed_cipher_stream(cipher_stream& stream, std::span<uint8_t> chunk, bool last) {
  if (chunk.data() == nullptr || chunk.empty()) return 0;
  if (!stream.cipher.decipher(chunk.data(), chunk.size())) return -1;
  size_t count = chunk.size();
  if (last) {
    // Well-formed padding is removed; anything else is kept, and the
    // content check decides.
    const uint8_t v = chunk[count - 1];
    if (v <= PayloadCipher::kBlock && v <= count &&
        std::all_of(chunk.end() - v, chunk.end(), [v](uint8_t b) { return b == v; }))
      count -= v;
  }
  if (stream.operation(chunk.first(count), *stream.sink) < 0) return -1;
  return int64_t(count);
}

}  // namespace zul
