#include "exchange.h"

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <ctime>
#include <type_traits>

#include "capture.h"
#include "common.h"

namespace zul::service {

namespace {

// A connection record with the bytes to read behind it: the reader finds
// them from the record it is handed.
struct MemoryConnection {
  KT_conn conn;
  std::span<const uint8_t> bytes;
  size_t at = 0;
};
static_assert(std::is_standard_layout_v<MemoryConnection>);

int ZUL_CALL memory_reader(KT_conn* conn, void* dest, int max) {
  auto* m = reinterpret_cast<MemoryConnection*>(conn);
  const size_t left = m->bytes.size() - m->at;
  if (left == 0 || max <= 0) return 0;
  const size_t n = std::min(left, size_t(max));
  std::memcpy(dest, m->bytes.data() + m->at, n);
  m->at += n;
  return int(n);
}

// Catalogue bytes are shared by every response; the slot gives them back
// instead of freeing them.
void ZUL_CALL keep_shared_packed(ZUL_object_storage* slot) {
  slot->packed = nullptr;
  slot->packed_len = 0;
}

// Releases the slots of a loaded package and deletes any object file the
// loader made (a command object that did not unpack).
struct LoadedPackage {
  ZUL_package package;
  LoadedPackage() { ZUL_init_package(&package); }
  ~LoadedPackage() {
    for (int32_t i = 0; package.objects != nullptr && i < package.object_count; ++i)
      if (package.objects[i].file_name[0] != 0) ZUL_delete_file(package.objects[i].file_name);
    ZUL_clear_package(&package, 1);
  }
};

}  // namespace

CommandRead read_command(std::span<const uint8_t> bytes) {
  CommandRead out;
  MemoryConnection m{tool::plain_connection(-1), bytes, 0};
  auto loaded = std::make_unique<LoadedPackage>();
  ZUL_package& p = loaded->package;
  if (ZUL_load_package(&memory_reader, &m.conn, &p, nullptr, 0) != 0 || p.object_count != 1 ||
      p.objects == nullptr) {
    out.reason = "the request could not be loaded";
    return out;
  }
  ZUL_object_storage& slot = p.objects[0];
  if (slot.data == nullptr || slot.data_len == 0) {
    out.reason = "no readable command object";
    return out;
  }
  ZUL_params params;
  ZUL_init_params(&params);
  int rc = ZUL_parse_params(&params, reinterpret_cast<char*>(slot.data), int32_t(slot.data_len));
  const char* command = ZUL_get_param(&params, "Command");
  if (rc == 0 && params.count > 0) {
    out.command = command ? "Command=\"" + tool::printable(command, 64) + "\"" : "no Command";
    out.resume = resume_ask_of(params, out.reason);
    out.ok = out.reason.empty();
  } else {
    out.reason = "no readable command object";
  }
  ZUL_clear_params(&params);
  return out;
}

namespace {

constexpr size_t kCommandsKept = 256;     // commands one loop remembers
constexpr size_t kCommandKeyMax = 4096;   // longer commands are not kept

}  // namespace

CommandRead CommandCache::read(const std::string& key, const std::function<std::vector<uint8_t>()>& package) {
  if (auto it = known_.find(key); it != known_.end()) return it->second;
  CommandRead command = read_command(package());
  if (key.size() <= kCommandKeyMax) {
    // Forgetting all at once keeps the bound simple; a miss costs no more
    // than reading the command did before.
    if (known_.size() >= kCommandsKept) known_.clear();
    known_.emplace(key, command);
  }
  return command;
}

int send_catalogue(KT_conn* conn, const CatalogueSnapshot& snapshot) {
  ZUL_response response;
  ZUL_init_response_for_sending(&response, "OK");
  const size_t n = snapshot.entries.size();
  if (n > 0) {
    auto* slots = static_cast<ZUL_object_storage*>(std::calloc(n, sizeof(ZUL_object_storage)));
    if (slots == nullptr) {
      ZUL_clear_response(&response);
      return -1;
    }
    response.objects = slots;
    response.object_count = int32_t(n);
    for (size_t i = 0; i < n; ++i) {
      const CatalogueEntry& e = snapshot.entries[i];
      ZUL_init_object_storage(&slots[i]);
      if (e.bytes) {
        slots[i].packed = const_cast<unsigned char*>(e.bytes->data());
        slots[i].packed_len = uint32_t(e.bytes->size());
        slots[i].on_clear = &keep_shared_packed;
      } else {
        tool::set_file_name(slots[i].file_name, e.file->path());
      }
    }
  }
  int rc = ZUL_send_response(conn, &response);
  ZUL_clear_response(&response);
  return rc;
}

namespace {

constexpr size_t kHeadMax = 1u << 20;  // far above any head the library writes

// The length of the answer's head at the start of BYTES (see answer_head),
// 0 while BYTES do not hold it yet, SIZE_MAX when they cannot be one.
size_t head_length(std::span<const uint8_t> bytes) {
  const size_t http = tool::http_head_length(bytes);
  if (http == 0 && bytes.size() >= 5) return SIZE_MAX;  // not an HTTP answer
  if (http == 0 || http == SIZE_MAX) return bytes.size() > kHeadMax ? SIZE_MAX : 0;
  constexpr size_t kPackage = sizeof(ZUL_package_header);
  constexpr size_t kObject = sizeof(ZUL_obj_header);
  if (http == 0 || bytes.size() < http + kPackage + kObject) return 0;
  ZUL_obj_header command;
  if (ZUL_decode_obj_header(bytes.data() + http + kPackage, uint32_t(kObject), &command) != 0) return SIZE_MAX;
  const uint64_t whole = uint64_t(http) + kPackage + kObject + command.payload_len;
  if (whole > kHeadMax) return SIZE_MAX;
  return bytes.size() >= whole ? size_t(whole) : 0;
}

}  // namespace

std::vector<uint8_t> answer_head(const std::function<int(KT_conn*)>& send) {
  int pair[2];
  if (!platform::sock_pair(pair)) return {};
  // Its result is no news: the send fails once this side has closed.
  std::thread sender([&send, fd = pair[0]] {
    KT_conn conn = tool::plain_connection(fd);
    send(&conn);
    platform::sock_shutdown(fd, false);
  });
  std::vector<uint8_t> bytes;
  size_t head = 0;
  uint8_t buf[16384];
  while (head == 0) {
    const ssize_t n = platform::sock_recv(pair[1], buf, sizeof buf);
    if (n <= 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
    head = head_length(bytes);
  }
  // The sender's next write fails here: nothing more is read.
  platform::sock_close(pair[1]);
  sender.join();
  platform::sock_close(pair[0]);
  // The library checks every object before it writes the head: a send that
  // failed before giving it has no answer to give.
  if (head == 0 || head == SIZE_MAX) return {};
  bytes.resize(head);
  return bytes;
}

std::vector<AnswerPart> catalogue_parts(const CatalogueSnapshot& snapshot) {
  std::vector<AnswerPart> parts;
  parts.reserve(snapshot.entries.size());
  for (const CatalogueEntry& e : snapshot.entries) {
    if (e.bytes)
      parts.push_back({e.bytes, nullptr, e.bytes->size()});
    else
      parts.push_back({nullptr, e.file, e.object_size()});
  }
  return parts;
}

std::vector<uint8_t> with_connection_close(std::span<const uint8_t> response) {
  static constexpr std::string_view kEnd = "\r\n\r\n";
  static constexpr std::string_view kField = "Connection: close\r\n";
  const std::string_view text(reinterpret_cast<const char*>(response.data()), response.size());
  const size_t end = text.find(kEnd);
  if (end == std::string_view::npos) return {};
  std::vector<uint8_t> out;
  out.reserve(response.size() + kField.size());
  const size_t field_at = end + 2;  // after the last field's line end
  out.insert(out.end(), response.begin(), response.begin() + field_at);
  out.insert(out.end(), kField.begin(), kField.end());
  out.insert(out.end(), response.begin() + field_at, response.end());
  return out;
}

std::shared_ptr<const std::vector<uint8_t>> ResponseCache::get(
    const std::shared_ptr<const CatalogueSnapshot>& snapshot, bool closing) {
  const int64_t minute = int64_t(std::time(nullptr)) / 60;
  std::lock_guard lock(mutex_);
  if (snapshot_ != snapshot || minute_ != minute || !bytes_) {
    auto send = [&](KT_conn* conn) { return send_catalogue(conn, *snapshot); };
    std::vector<uint8_t> rendered;
    if (snapshot->all_in_memory()) {
      tool::Captured c = tool::capture_send(send, "");
      if (c.result != 0) return nullptr;
      rendered = std::move(c.bytes);
    } else {
      rendered = answer_head(send);
      if (rendered.empty()) return nullptr;
    }
    bytes_ = std::make_shared<const std::vector<uint8_t>>(std::move(rendered));
    closing_bytes_.reset();
    snapshot_ = snapshot;
    minute_ = minute;
  }
  if (!closing) return bytes_;
  if (!closing_bytes_) {
    std::vector<uint8_t> b = with_connection_close(*bytes_);
    if (b.empty()) return nullptr;
    closing_bytes_ = std::make_shared<const std::vector<uint8_t>>(std::move(b));
  }
  return closing_bytes_;
}

}  // namespace zul::service
