// Sending a package: HTTP head, package header, command object, attached
// objects, with the byte count announced in the package header kept exact.
#include "exchange/send_package.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "boundary/c_boundary.h"
#include "container/fields.h"
#include "container/object_types.h"
#include "platform/platform.h"
#include "transport/connection.h"
#include "transport/http_head.h"

namespace zul::exchange {
namespace {

constexpr size_t kFilePiece = 16384;
// KT_write takes a signed 32-bit length; larger blocks go out in parts.
constexpr size_t kMaxWrite = size_t(1) << 30;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// A response's file goes out with send_file_part in pieces of this size
// at most: few calls for a large object.  Requests keep writing in pieces:
// the kernel may queue what sendfile hands it well past the socket's send
// buffer, so a peer that stops reading would show only later, and a
// client's stall time-out must see it where it happens.
constexpr size_t kSendFilePiece = size_t(2) << 20;

// Sends the first LENGTH bytes of file FD, from the file to the socket
// without a copy here: 0, or ZUL_E_FAIL (also for a file that ends
// earlier, which would break the stream's framing).
int send_file_bytes(KT_conn* conn, int fd, uint64_t length) {
  for (uint64_t sent = 0; sent < length;) {
    const size_t want = size_t(std::min<uint64_t>(length - sent, kSendFilePiece));
    const int64_t n = transport::send_file_part(conn, fd, int64_t(sent), want);
    if (n <= 0) return ZUL_E_FAIL;
    sent += uint64_t(n);
  }
  return 0;
}

// The slot owns packed, and ZUL_send_object writes it rather than the file.
bool owns_packed(const ZUL_object_storage& slot) {
  return slot.packed != nullptr && slot.packed_len != 0;
}

// Sends one object.  EXPECTED >= 0 is the exact byte count the package
// header announced for it: a file is then cut there, and a file that ends
// earlier fails the send, so the stream keeps its framing.  With
// MAY_SEND_FILE (and EXPECTED >= 0) a file goes from the file to the
// socket when CONN allows.
int send_object(KT_conn* conn, ZUL_object_storage* slot, int64_t expected, bool may_send_file) {
  if (slot->on_send != nullptr) slot->on_send(slot, 1);
  int result = ZUL_E_FAIL;
  if (owns_packed(*slot)) {
    int64_t n = write_all(conn, slot->packed, slot->packed_len);
    result = n < 0 ? ZUL_E_FAIL : int(std::min<int64_t>(n, INT_MAX));
  } else {
    platform::Fd file(platform::open_read(platform::u16(slot->file_name)));
    if (file.valid() && may_send_file && expected >= 0 && transport::can_send_file(conn)) {
      result = send_file_bytes(conn, file.get(), uint64_t(expected));
    } else if (file.valid()) {
      std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kFilePiece]);
      if (buffer != nullptr) {
        result = 0;
        int64_t left = expected;
        for (;;) {
          size_t want = kFilePiece;
          if (expected >= 0) {
            if (left == 0) break;
            want = size_t(std::min<int64_t>(left, int64_t(kFilePiece)));
          }
          ssize_t got = platform::read_some(file.get(), buffer.get(), want);
          if (got <= 0) {
            // Short of what the package header announced: the stream
            // cannot be completed.
            if (expected >= 0) result = ZUL_E_FAIL;
            break;
          }
          if (write_all(conn, buffer.get(), size_t(got)) < 0) {
            result = ZUL_E_FAIL;
            break;
          }
          result = int(got);
          if (expected >= 0) left -= got;
        }
      }
    }
  }
  if (slot->on_send != nullptr) slot->on_send(slot, 0);
  return result;
}

// Fills SLOT's header by the first case that applies and checks that what
// will be sent for it is exactly 128 + payload_len bytes.
bool prepare_slot(ZUL_object_storage& slot) {
  if (payload_len_of(slot.header) != 0) {
    // used as it stands
  } else if (slot.packed != nullptr && slot.packed_len > obj::kSize) {
    std::memcpy(&slot.header, slot.packed, obj::kSize);
    if (ZUL_verify_object_hdr(&slot.header) < 0) return false;
  } else if (slot.data != nullptr && slot.data_len != 0) {
    if (slot.data_len > uint32_t(INT32_MAX)) return false;
    std::string version = object_version_text(platform::now());
    char type[obj::kTypeWidth + 1] = {};
    std::memcpy(type, slot.header.type, obj::kTypeWidth);
    // A short packed block the slot owned is replaced, not leaked.
    if (owns_packed(slot)) std::free(slot.packed);
    slot.packed = nullptr;
    slot.packed_len = 0;
    if (ZUL_pack_obj(slot.data, int32_t(slot.data_len), type, ZUL_get_object_desc(type),
                     version.c_str(), &slot.packed, &slot.packed_len) != 0) {
      slot.packed = nullptr;
      slot.packed_len = 0;
      return false;
    }
    std::memcpy(&slot.header, slot.packed, obj::kSize);
  } else {
    platform::Fd file(platform::open_read(platform::u16(slot.file_name)));
    if (!file.valid()) return false;
    if (platform::read_full(file.get(), &slot.header, obj::kSize) != ssize_t(obj::kSize))
      return false;
  }
  const uint64_t expected = uint64_t(obj::kSize) + payload_len_of(slot.header);
  if (owns_packed(slot)) return slot.packed_len == expected;
  int64_t size = platform::size_by_name(platform::u16(slot.file_name));
  return size >= 0 && uint64_t(size) == expected;
}

}  // namespace

int64_t write_all(KT_conn* conn, const void* bytes, size_t length) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  size_t done = 0;
  while (done < length) {
    int chunk = int(std::min(length - done, kMaxWrite));
    int n = KT_write(conn, p + done, chunk);
    if (n <= 0) return ZUL_E_FAIL;
    done += size_t(n);
  }
  return int64_t(length);
}

int send_package(KT_conn* conn, const ZUL_params* params, const char* type,
                 ZUL_object_storage* slots, int32_t count, SendHead head) {
  if (conn == nullptr || params == nullptr) return ZUL_E_FAIL;
  if (slots == nullptr || count < 0) count = 0;

  char* text = nullptr;
  int32_t text_len = 0;
  if (ZUL_combine_params(params, &text, &text_len) != 0) return ZUL_E_FAIL;
  std::unique_ptr<char, FreeDeleter> text_owner(text);

  std::string version = object_version_text(platform::now());
  unsigned char* command = nullptr;
  uint32_t command_len = 0;
  if (ZUL_pack_obj(text, text_len, type, ZUL_get_object_desc(type), version.c_str(), &command,
                   &command_len) != 0)
    return ZUL_E_FAIL;
  std::unique_ptr<unsigned char, FreeDeleter> command_owner(command);

  // Everything after the package header; the HTTP body adds its 64 bytes,
  // and both must fit the signed 32-bit Content-Length.
  uint64_t package_len = command_len;
  for (int32_t i = 0; i < count; ++i) {
    if (!prepare_slot(slots[i])) return ZUL_E_FAIL;
    package_len += uint64_t(obj::kSize) + payload_len_of(slots[i].header);
    if (package_len > uint64_t(INT32_MAX) - pkg::kSize) return ZUL_E_FAIL;
  }
  if (package_len > uint64_t(INT32_MAX) - pkg::kSize) return ZUL_E_FAIL;

  ZUL_package_header header;
  if (ZUL_create_package_hdr(&header, ZUL_PROTOCOL_VERSION, uint32_t(package_len),
                             uint32_t(count) + 1) < 0)
    return ZUL_E_FAIL;

  const int content_length = int(pkg::kSize + package_len);
  int written = head == SendHead::request ? transport::write_request_head(conn, content_length)
                                          : transport::write_response_head(conn, content_length);
  if (written < 0) return ZUL_E_FAIL;
  if (write_all(conn, &header, pkg::kSize) < 0) return ZUL_E_FAIL;
  if (write_all(conn, command, command_len) < 0) return ZUL_E_FAIL;
  for (int32_t i = 0; i < count; ++i) {
    const int64_t expected = int64_t(obj::kSize) + payload_len_of(slots[i].header);
    if (send_object(conn, &slots[i], expected, head == SendHead::response) < 0) return ZUL_E_FAIL;
  }
  return ZUL_OK;
}

}  // namespace zul::exchange

using zul::exchange::SendHead;

extern "C" {

ZUL_API int ZUL_send_request(KT_conn* conn, ZUL_request* request) {
  if (request == nullptr) return ZUL_E_FAIL;
  return zul::boundary::guarded(ZUL_E_FAIL, [&] {
    return zul::exchange::send_package(conn, &request->params, zul::kRequestCommandType,
                                       request->objects, request->object_count, SendHead::request);
  });
}

ZUL_API int ZUL_send_response(KT_conn* conn, ZUL_response* response) {
  if (response == nullptr) return ZUL_E_FAIL;
  return zul::boundary::guarded(ZUL_E_FAIL, [&] {
    return zul::exchange::send_package(conn, &response->params, zul::kResponseCommandType,
                                       response->objects, response->object_count,
                                       SendHead::response);
  });
}

ZUL_API int ZUL_send_object(KT_conn* conn, ZUL_object_storage* slot) {
  if (conn == nullptr || slot == nullptr) return ZUL_E_FAIL;
  return zul::boundary::guarded(ZUL_E_FAIL,
                                [&] { return zul::exchange::send_object(conn, slot, -1, false); });
}

}  // extern "C"
