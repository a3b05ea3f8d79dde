// The package loader: a state machine over the incoming bytes (package
// header, object header, payload, done) that reads each piece straight into
// its destination and never asks for more than the piece still needs, so it
// gives the same result however the reader fragments the stream and leaves
// whatever follows the package unread.
#include "exchange/package_loader.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "boundary/c_boundary.h"
#include "container/content_note.h"
#include "container/fields.h"
#include "container/object_types.h"
#include "platform/platform.h"
#include "report/report.h"
#include "transport/connection.h"
#include "transport/http_head.h"

namespace zul::exchange {
namespace {

// A file-backed payload arrives in blocks of this size; a cut stream leaves
// its file with the whole blocks that had arrived.
constexpr int32_t kBlockSize = 16384;
// Whole blocks are written to the object file in runs that end on a
// multiple of this file offset: the 128-byte header would otherwise put
// every block across two pages of the page cache, which nearly doubles
// what the kernel spends on a large object.
constexpr size_t kWriteRun = 262144;
// Room for a run plus the block being read behind it.
constexpr size_t kFileBufferSize = kWriteRun + size_t(kBlockSize);
// Room for a memory-held payload behind its header in small_object.
constexpr int32_t kSmallRoom = ZUL_SMALL_OBJECT_SIZE - int32_t(obj::kSize);
// Largest object_count accepted from a package header, so that a hostile
// header cannot have a huge slot array made before any object came.
constexpr uint32_t kMaxObjects = 65536;

// Computed in 64 bits, so that no payload_len wraps around into "small".
bool is_memory_held(const ZUL_obj_header& header) {
  return is_memory_held_type(header.type) &&
         uint64_t(payload_len_of(header)) + obj::kSize < uint64_t(ZUL_SMALL_OBJECT_SIZE);
}

// A new object file "obj_<index>_XXXXXX" in the current directory, made
// exclusively; its name goes into SLOT.  The descriptor, or -1.
int create_object_file(int32_t index, ZUL_object_storage& slot) {
  std::u16string name_template = u"obj_" + platform::to_utf16(std::to_string(index)) + u"_XXXXXX";
  std::u16string name;
  int fd = platform::create_unique(name_template, name);
  if (fd < 0) return -1;
  platform::copy_u16(platform::u16(slot.file_name), std::size(slot.file_name), name);
  return fd;
}

class Loader {
 public:
  Loader(ZUL_reader reader, KT_conn* conn, ZUL_package* package, ZUL_progress_callback progress)
      : reader_(reader), conn_(conn), package_(package), progress_(progress) {}

  int run(LoadHead head) {
    report::clear();
    ZUL_init_package(package_);
    package_->remaining = int32_t(pkg::kSize);
    package_->state = ZUL_STATE_PACKAGE_HEADER;
    set_destination(piece_header_, int32_t(pkg::kSize));

    if (head == LoadHead::response && transport::read_response_head(conn_) < 0) return ZUL_E_LOAD;
    if (head == LoadHead::request && transport::read_request_head(conn_) < 0) return ZUL_E_LOAD;

    while (package_->state != ZUL_STATE_DONE) {
      if (package_->remaining > 0 && !read_some()) {
        keep_whole_blocks();
        // A stalled or overrun read has said why already.
        if (report::last_code() == 0)
          report::fail(ZUL_E_CLOSED, "the stream ended after %llu bytes of the package",
                       static_cast<unsigned long long>(received_));
        return ZUL_E_LOAD;
      }
      bool ok = true;
      switch (package_->state) {
        case ZUL_STATE_PACKAGE_HEADER:
          if (package_->remaining == 0) ok = on_package_header();
          break;
        case ZUL_STATE_OBJECT_HEADER:
          if (package_->remaining == 0) ok = on_object_header();
          break;
        case ZUL_STATE_PAYLOAD:
          if (room_ == 0 || package_->remaining == 0) ok = on_payload();
          break;
        default:
          ok = false;
      }
      if (!ok) return ZUL_E_LOAD;
    }
    return ZUL_OK;
  }

 private:
  void set_destination(uint8_t* at, int32_t room) {
    dest_ = at;
    room_ = room;
  }

  bool read_some() {
    // Whole blocks go to the object file before the load waits for the
    // network, so that a stalled transfer shows on disk all it received.
    if (collected_ != 0 && !input_waiting()) {
      if (!write_collected(true)) return file_failed();
    }
    int want = std::min(package_->remaining, room_);
    int got = reader_(conn_, dest_, want);
    if (got <= 0) return false;
    // A reader that claims more than it was asked for cannot be trusted.
    if (got > want) return false;
    dest_ += got;
    room_ -= got;
    package_->remaining -= got;
    received_ += uint64_t(got);
    if (package_len_ > 100 && progress_ != nullptr) {
      uint64_t value = received_ * 5 / (package_len_ / 100);
      progress_(int(std::min<uint64_t>(value, INT_MAX)));
    }
    return true;
  }

  // Only the connection's own reader can tell whether a read would wait.
  bool input_waiting() const {
    return reader_ == transport::conn_read && transport::conn_input_waiting(conn_);
  }

  // Writes the collected blocks to the object file: all of them, or the
  // longest run that ends on a multiple of kWriteRun in the file.  What
  // follows the run (blocks, and the part of the block being read) moves
  // to the front of the buffer.
  bool write_collected(bool all) {
    const size_t end = all ? file_offset_ + collected_ : (file_offset_ + collected_) / kWriteRun * kWriteRun;
    const size_t run = end - file_offset_;
    if (run == 0) return true;
    if (!platform::write_full(file_.get(), file_buffer_.get(), run)) return false;
    const size_t reading = size_t(dest_ - (file_buffer_.get() + collected_));
    std::memmove(file_buffer_.get(), file_buffer_.get() + run, collected_ - run + reading);
    collected_ -= run;
    dest_ -= run;
    file_offset_ = end;
    return true;
  }

  // After a failed read: the object file being written gets the whole
  // blocks still waiting in the buffer, not the one cut short.  The load
  // has failed already, so a failing write changes nothing.
  void keep_whole_blocks() {
    if (package_->state != ZUL_STATE_PAYLOAD || memory_held_ || !file_.valid()) return;
    (void)write_collected(true);
  }

  static bool refuse(const char* check) {
    report::fail(ZUL_E_PACKAGE, "%s", check);
    return false;
  }
  static bool out_of_memory() {
    report::fail(ZUL_E_NO_MEMORY, nullptr);
    return false;
  }
  // An object file that cannot be made or written; errno says why.
  static bool file_failed() {
    report::fail_write(errno, "an object file could not be made or written");
    return false;
  }

  void next_object_header() {
    package_->remaining = int32_t(obj::kSize);
    set_destination(piece_header_, int32_t(obj::kSize));
    package_->state = ZUL_STATE_OBJECT_HEADER;
  }

  bool on_package_header() {
    package_len_ = load_le32(piece_header_ + pkg::kPackageLen);
    if (ZUL_verify_package_hdr(reinterpret_cast<const ZUL_package_header*>(piece_header_)) < 0)
      return refuse("package refused: the package header check failed");
    std::memcpy(&package_->header, piece_header_, pkg::kSize);
    const uint32_t count = load_le32(piece_header_ + pkg::kObjectCount);
    // Sizes are checked before anything is allocated for them.
    if (count < 1 || count > kMaxObjects) return refuse("package refused: impossible object count");
    auto* slots = static_cast<ZUL_object_storage*>(std::calloc(count, sizeof(ZUL_object_storage)));
    if (slots == nullptr) return out_of_memory();
    package_->objects = slots;
    package_->object_count = int32_t(count);
    index_ = 0;
    next_object_header();
    return true;
  }

  bool on_object_header() {
    ZUL_object_storage& slot = package_->objects[index_];
    ZUL_init_object_storage(&slot);
    if (ZUL_verify_object_hdr(reinterpret_cast<const ZUL_obj_header*>(piece_header_)) < 0)
      return refuse("package refused: an object header check failed");
    std::memcpy(&slot.header, piece_header_, obj::kSize);
    // The slot's copy learns the carrying package's version; the object
    // file and the unpacking keep the header as received.
    if (slot.header.package_version[0] == 0)
      std::memcpy(slot.header.package_version, package_->header.version, obj::kPackageVersionWidth);
    const uint32_t payload_len = load_le32(piece_header_ + obj::kPayloadLen);
    if (payload_len > uint32_t(INT32_MAX)) return refuse("package refused: impossible payload length");

    memory_held_ = is_memory_held(slot.header);
    if (memory_held_) {
      std::memcpy(package_->small_object, piece_header_, obj::kSize);
      slot.file_name[0] = 0;
      set_destination(package_->small_object + obj::kSize, kSmallRoom);
    } else {
      if (file_buffer_ == nullptr) {
        file_buffer_.reset(new (std::nothrow) uint8_t[kFileBufferSize]);
        if (file_buffer_ == nullptr) return out_of_memory();
      }
      file_.reset(create_object_file(index_, slot));
      if (!file_.valid()) return file_failed();
      if (!platform::write_full(file_.get(), piece_header_, obj::kSize)) return file_failed();
      file_offset_ = obj::kSize;
      collected_ = 0;
      set_destination(file_buffer_.get(), kBlockSize);
    }
    package_->remaining = int32_t(payload_len);
    package_->state = ZUL_STATE_PAYLOAD;
    return true;
  }

  bool on_payload() {
    ZUL_object_storage& slot = package_->objects[index_];
    if (!memory_held_) {
      collected_ += size_t(kBlockSize - room_);
      if (package_->remaining != 0) {
        if (collected_ >= kWriteRun && !write_collected(false)) return file_failed();
        set_destination(file_buffer_.get() + collected_, kBlockSize);
        return true;
      }
      if (!write_collected(true)) return file_failed();
      file_.reset();
    } else {
      const uint32_t length = uint32_t(obj::kSize) + payload_len_of(slot.header);
      uint32_t content_length = 0;
      if (ZUL_unpack_obj_content(package_->small_object, length, &slot.data, &slot.data_len,
                                 &content_length, progress_) != 0) {
        // Kept as it travelled, for the caller to look at.
        slot.data = nullptr;
        slot.data_len = 0;
        platform::Fd file(create_object_file(index_, slot));
        if (!file.valid()) return file_failed();
        if (!platform::write_full(file.get(), package_->small_object, length)) return file_failed();
      } else {
        if (slot.data_len == 0) {
          // An empty content block would be owned by nobody (a slot owns
          // data only when data_len is not 0).
          std::free(slot.data);
          slot.data = nullptr;
        }
        note_content_length(slot, content_length);
      }
    }
    ++index_;
    if (index_ < package_->object_count) {
      next_object_header();
    } else {
      package_->state = ZUL_STATE_DONE;
      if (progress_ != nullptr) progress_(ZUL_PROGRESS_DONE);
    }
    return true;
  }

  ZUL_reader reader_;
  KT_conn* conn_;
  ZUL_package* package_;
  ZUL_progress_callback progress_;

  // Headers are checked in place through the public record types.
  alignas(ZUL_obj_header) uint8_t piece_header_[obj::kSize] = {};
  uint8_t* dest_ = nullptr;
  int32_t room_ = 0;
  uint64_t received_ = 0;
  uint64_t package_len_ = 0;
  int32_t index_ = 0;
  bool memory_held_ = false;
  std::unique_ptr<uint8_t[]> file_buffer_;
  size_t collected_ = 0;    // whole blocks in file_buffer_, not yet written
  size_t file_offset_ = 0;  // where they go in the object file
  platform::Fd file_;
};

}  // namespace

int load_package(ZUL_reader reader, KT_conn* conn, ZUL_package* package,
                 ZUL_progress_callback progress, LoadHead head) {
  if (reader == nullptr || conn == nullptr || package == nullptr) return ZUL_E_ARGS;
  return boundary::guarded(ZUL_E_LOAD, [&] {
    Loader loader(reader, conn, package, progress);
    return loader.run(head);
  });
}

}  // namespace zul::exchange

extern "C" ZUL_API int ZUL_load_package(ZUL_reader reader, KT_conn* conn, ZUL_package* package,
                                        ZUL_progress_callback progress, int expect_http) {
  return zul::exchange::load_package(
      reader, conn, package, progress,
      expect_http != 0 ? zul::exchange::LoadHead::response : zul::exchange::LoadHead::none);
}
