// Where the content bytes of one unpack go (a memory block or an output
// file), with the running CRC and the inflate stream of a compressed
// payload; and the deciphering stream that feeds such a sink chunk by chunk.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "container/payload_cipher.h"

namespace zul {

// Payload bytes are processed in chunks of at most this many bytes; the
// file functions read and inflate through buffers of this size.
inline constexpr size_t kPayloadChunk = 65536;

enum class sink_mode { memory, file };

// The destination of one unpack, owned by that call.  Not copyable or
// movable: zlib keeps a pointer to the inflate stream.
struct payload_sink {
  sink_mode mode = sink_mode::memory;
  uint8_t* cursor = nullptr;  // memory: where the next content byte goes
  size_t room = 0;            // memory: how many bytes may still go there
  int fd = -1;                // file: the output
  z_stream inflate_stream{};
  bool inflating = false;             // inflate_stream was set up
  std::unique_ptr<uint8_t[]> window;  // file: inflate output window
  uint32_t crc = 0;                   // CRC-32 of the content delivered so far

  payload_sink() = default;
  payload_sink(const payload_sink&) = delete;
  payload_sink& operator=(const payload_sink&) = delete;
  ~payload_sink();

  // Memory mode over ROOM bytes at BLOCK.
  void to_memory(uint8_t* block, size_t room);
  // File mode on OUTPUT.
  void to_file(int output);
  // Sets up the inflate stream (zlib header and trailer expected; raw
  // deflate and gzip are refused), with its window in file mode.  False
  // when zlib or the heap refuses.
  bool start_inflate();
};

// Operations that deliver payload bytes into a sink: 0, or -1.
using sink_operation = int (*)(std::span<const uint8_t> bytes, payload_sink& sink);
// Copies stored bytes into the sink.
int store_to_sink(std::span<const uint8_t> bytes, payload_sink& sink);
// Inflates compressed bytes into the sink.
int inflate_to_sink(std::span<const uint8_t> bytes, payload_sink& sink);

// The deciphering context of one unpack.
struct cipher_stream {
  sink_operation operation;
  payload_sink* sink;
  PayloadCipher cipher;  // schedule from the payload key, chain carried
};

void free_cipher_stream(cipher_stream* stream);
struct cipher_stream_deleter {
  void operator()(cipher_stream* stream) const { free_cipher_stream(stream); }
};
using cipher_stream_ptr = std::unique_ptr<cipher_stream, cipher_stream_deleter>;

// A new stream that hands deciphered bytes to OPERATION on SINK; null when
// the heap or the cipher refuses.
cipher_stream_ptr make_cipher_stream(sink_operation operation, payload_sink& sink);

// Deciphers CHUNK in place and hands its bytes on; on the LAST chunk a
// well-formed padding (1 to 8 bytes of its own value) is removed first.
// Result: the number of bytes handed on, or -1 when the cipher or the sink
// fails.
int64_t feed_cipher_stream(cipher_stream& stream, std::span<uint8_t> chunk, bool last);

}  // namespace zul
