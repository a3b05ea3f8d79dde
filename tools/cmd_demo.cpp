// zul demo: the main job end to end on built-in sample objects -- a service
// in this process, a fetch, unpacking and checking every object, then an
// interrupted download resumed and completed.
#include <zlib.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "capture.h"
#include "commands.h"
#include "common.h"
#include "object_file.h"
#include "platform/platform.h"
#include "platform/server_sockets.h"
#include "service.h"

namespace fs = std::filesystem;

namespace zul::tool {

namespace {

struct DemoOptions {
  bool keep = false;
};

enum class Form { stored, enciphered, compressed_enciphered };

const char* form_name(Form f) {
  switch (f) {
    case Form::stored: return "stored";
    case Form::enciphered: return "enciphered";
    default: return "compressed+enciphered";
  }
}

// One row of the demo's tables. The type also serves as the key by which fetch_and_compare finds
// the received object, so no two samples may share one.
struct Sample {
  std::string file;  // name in the service's directory
  std::string type;
  Form form;
  std::vector<uint8_t> content;
  bool plain = false;  // left as a plain file for the service to pack
  // Filled in by write_samples; for a plain sample it is worked out in advance, because the
  // service does the packing.
  uint32_t payload_len = 0;
};

// A xorshift generator: the same seed gives the same bytes on each run, and the result hardly
// compresses. The state must not start at 0, because the shifts would keep it there and every byte
// would be 0.
std::vector<uint8_t> noise(size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  uint32_t x = seed * 2654435761u + 12345;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = uint8_t(x >> 3);
  }
  return out;
}

std::vector<uint8_t> text_lines(const std::string& stem, size_t lines) {
  std::string s;
  for (size_t i = 0; i < lines; ++i) s += stem + " " + std::to_string(i * 7919 % 100003) + "\n";
  return {s.begin(), s.end()};
}

// An object built by hand with its payload stored as it is.
std::vector<uint8_t> stored_object(const std::string& type, const std::vector<uint8_t>& content) {
  ZUL_obj_header h{};
  set_field_text(h.type, 4, type);
  set_field_text(h.description, 20, ZUL_get_object_desc(type.c_str()));
  set_field_text(h.version, 20, object_version_text());
  // Neither enciphered nor compressed, so the payload is the content itself and payload_len is the
  // content's size.
  h.flags = 0;
  h.payload_len = uint32_t(content.size());
  h.header_len = ZUL_OBJ_HEADER_SIZE;
  h.payload_crc = uint32_t(crc32(0L, content.data(), uInt(content.size())));
  // Sealing comes after the last change of a field and before encoding. The other places that
  // alter a header keep the same order.
  seal_object_header(h);
  std::vector<uint8_t> out = encode_object_header(h);
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

std::vector<uint8_t> packed_object(const std::string& type, const std::vector<uint8_t>& bytes,
                                   const std::string& version = object_version_text()) {
  unsigned char* packed = nullptr;
  uint32_t len = 0;
  if (ZUL_pack_obj(bytes.data(), int32_t(bytes.size()), type.c_str(), ZUL_get_object_desc(type.c_str()), version.c_str(),
                   &packed, &len) != 0)
    throw Failure("packing a " + type + " sample failed");
  // Copied into a vector so that callers have nothing to free; the library's buffer is released
  // with free, not delete.
  std::vector<uint8_t> out(packed, packed + len);
  std::free(packed);
  return out;
}

// The library packs without compressing; a compressed object is the
// enciphered zlib stream with the compressed flag and the CRC-32 of the
// content it inflates to.
std::vector<uint8_t> compressed_object(const std::string& type, const std::vector<uint8_t>& content) {
  // compressBound gives the worst case for the buffer, and compress2 then overwrites size with the
  // length really used. Without the resize below, the unused tail would be packed as part of the
  // stream.
  uLongf size = compressBound(uLong(content.size()));
  std::vector<uint8_t> z(size);
  if (compress2(z.data(), &size, content.data(), uLong(content.size()), 9) != Z_OK)
    throw Failure("compressing a " + type + " sample failed");
  z.resize(size);
  std::vector<uint8_t> object = packed_object(type, z);
  // packed_object took the zlib stream for the content, so flags and CRC are replaced here.
  // payload_len stays, because the payload itself does not change.
  ZUL_obj_header h = decode_object_header(object.data());
  h.flags = ZUL_OBJ_ENCIPHERED | ZUL_OBJ_COMPRESSED;
  h.payload_crc = uint32_t(crc32(0L, content.data(), uInt(content.size())));
  seal_object_header(h);
  encode_object_header(h, object.data());
  return object;
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) { write_file_replacing(path, bytes); }

// Holds the library's client records for one exchange.
struct Exchange {
  // Starts without a socket, so the destructor's KT_close also meets a record that never got a
  // connection.
  KT_conn conn = plain_connection(-1);
  ZUL_request request;
  ZUL_response response;
  Exchange() {
    // Both records are set up here because the destructor clears both, even when run() throws or
    // is never called.
    ZUL_init_request_for_sending(&request, "Update", "2.0");
    ZUL_init_response(&response);
  }
  ~Exchange() {
    KT_close(&conn);
    ZUL_clear_request(&request);
    ZUL_clear_response(&response);
  }
  // Connects to the loopback port and runs the round trip.
  int run(uint16_t port) {
    // KT_connect reports success with 1, unlike the round trip below, where 0 is success.
    if (KT_connect(u"127.0.0.1", port, &conn, 10, 0, 0) != 1)
      throw Failure("cannot connect to 127.0.0.1:" + std::to_string(port));
    // The code is handed back and not thrown, since the broken download expects a failure here.
    // The response stays readable after the close, until the Exchange is destroyed; pointers into
    // its objects must not outlive that.
    int rc = ZUL_send_n_recv(&conn, &request, &response);
    KT_close(&conn);
    return rc;
  }
};

// Runs a service in a thread for the length of a scope.
class ServiceThread {
 public:
  explicit ServiceThread(service::ServiceOptions o)
      : service_(std::move(o), [](const std::string& line) { warn(line); }), thread_([this] { service_.run(); }) {}
  ~ServiceThread() {
    // Stop comes before join, or the join would wait for a run() that nobody has told to end.
    service_.stop();
    thread_.join();
  }
  uint16_t port() const { return service_.port(); }

 private:
  // Declared before the thread, so the service exists before the thread calls run() on it and is
  // destroyed after the thread.
  service::Service service_;
  std::thread thread_;
};

// A peer that reads one request and answers with the first LIMIT bytes of
// a recorded response, then hangs up: a download that breaks off.
class BrokenPeer {
 public:
  // The socket listens and its port is known before the thread starts, so a client may connect as
  // soon as the constructor returns. LIMIT must not exceed the size of the answer, because
  // serve_once does not check it; resume_broken_download does.
  BrokenPeer(std::vector<uint8_t> answer, size_t limit) : answer_(std::move(answer)), limit_(limit) {
    fd_ = platform::sock_listen("127.0.0.1", 0, 4, false);
    if (fd_ < 0) throw Failure("cannot listen on 127.0.0.1: " + errno_text(errno));
    port_ = platform::sock_bound_port(fd_);
    thread_ = std::thread([this] { serve_once(); });
  }
  ~BrokenPeer() {
    // The thread uses fd_ while it waits, so the socket is closed only after the join. With no
    // client at all, the join takes up to about 10 s.
    thread_.join();
    platform::sock_close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  // The one connection, waited for at most 10 s (the listening socket does
  // not block).
  int accept_within_10s() const {
    for (int waited_ms = 0; waited_ms < 10000; waited_ms += 10) {
      const int c = platform::sock_accept(fd_);
      // EAGAIN means that no client is there yet and is tried again after 10 ms, up to 1000 times;
      // any other error is returned at once.
      if (c >= 0 || errno != EAGAIN) return c;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  void serve_once() {
    const int c = accept_within_10s();
    if (c < 0) return;
    // An accepted socket can inherit the listener's non-blocking mode on some systems, while the
    // calls below expect to wait. The time-outs bound that wait, so a silent client cannot hold up
    // the destructor's join.
    platform::sock_set_blocking(c, true);
    platform::sock_set_timeouts(c, std::chrono::seconds(10));
    KT_conn conn = plain_connection(c);
    ZUL_request request;
    ZUL_init_request(&request);
    // The whole request is read before anything is sent: closing a TCP socket with unread input
    // can reset the connection and lose bytes already sent to the client.
    if (ZUL_recv_request(&conn, &request, nullptr) == 0) {
      size_t done = 0;
      while (done < limit_) {
        // A send may take fewer bytes than offered, so the loop goes on from the count already
        // done until exactly limit_ bytes are out.
        const ssize_t n = platform::sock_send(c, answer_.data() + done, limit_ - done);
        if (n <= 0) break;
        done += size_t(n);
      }
    }
    ZUL_clear_request(&request);
    KT_close(&conn);
    KT_thread_cleanup();
  }

  std::vector<uint8_t> answer_;
  size_t limit_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

std::vector<std::string> files_with_prefix(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  // Errors are not reported: a directory that cannot be read gives an empty list, and an error
  // midway ends the list there.
  std::error_code ec;
  for (auto it = fs::directory_iterator(fs_path(dir), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = path_text(it->path().filename());
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  // Directory order is unspecified; sorting makes the printed list repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

bool same_bytes(const std::vector<uint8_t>& a, const uint8_t* b, size_t n) {
  // Sizes are compared first, and memcmp is skipped for 0 bytes, where either pointer may be null.
  return a.size() == n && (n == 0 || std::memcmp(a.data(), b, n) == 0);
}

// The working directory of the demo: made fresh, left and removed at the end.
class DemoDir {
 public:
  explicit DemoDir(bool keep) : keep_(keep) {
    std::string made = platform::join_path(platform::temporary_directory(), "zul-demo-XXXXXX");
    // make_unique_directory turns the template in made into the real name, so a copy is kept for
    // the error message.
    const std::string tmpl = made;
    if (!platform::make_unique_directory(made)) throw Failure(tmpl + ": " + errno_text(errno));
    path_ = made;
  }
  ~DemoDir() {
    // The process goes back before the directory is removed, because Windows does not delete a
    // directory that is some process's current one.
    if (back_.valid() && !back_.restore()) warn("cannot return to the starting directory");
    if (keep_) {
      std::printf("kept %s\n", path_.c_str());
      return;
    }
    std::error_code ec;
    // The error code form is used so that a failed removal does not throw from the destructor; the
    // outcome is ignored.
    fs::remove_all(fs_path(path_), ec);
  }
  const std::string& path() const { return path_; }
  std::string sub(const std::string& name) const {
    std::string p = platform::join_path(path_, name);
    ensure_directory(p);
    return p;
  }
  // The working directory belongs to the whole process, so this moves the service and peer threads
  // too, and relative names from here on refer to DIR.
  void enter(const std::string& dir) const {
    if (!platform::change_directory(platform::to_utf16(dir).c_str())) throw Failure(dir + ": " + errno_text(errno));
  }

 private:
  bool keep_;
  std::string path_;
  // Built before the constructor's body and so before enter() can change the directory.
  platform::SavedDirectory back_;
};

// A quiet service of ROOT on a free loopback port, in this directory.
service::ServiceOptions demo_service(const std::string& root) {
  service::ServiceOptions so;
  so.root = root;
  // Port 0 lets the system pick a free port; callers learn it from ServiceThread::port().
  so.port = 0;
  so.loops = 1;
  so.private_workdir = false;
  so.log = false;
  return so;
}

// Step 1: the sample objects, written into DIR/service for the service
// (the plain one with a manifest entry); gives that directory.
std::string write_samples(const DemoDir& dir, std::vector<Sample>& samples) {
  samples = {
      {"server-notes.obj", "SRVI", Form::stored, text_lines("maintenance window: sunday 02:00 UTC, ticket", 12)},
      {"entitlement.obj", "QAPS", Form::enciphered, text_lines("seat licensed until 2031-12-31, seat", 8)},
      {"mirrors.obj", "NETA", Form::compressed_enciphered, text_lines("http://mirror.example.net/zul/pool", 600)},
      {"pattern-pack-a.obj", "DFSA", Form::enciphered, noise(300000, 1)},
      {"scanner-b.obj", "MOTB", Form::compressed_enciphered, text_lines("signature rule block", 9000)},
      {"notices.txt", "MSGS", Form::enciphered, text_lines("notice: new engine available, build", 30), true},
  };
  std::string root = dir.sub("service");
  std::printf("zul demo: the whole exchange in %s\n\n", dir.path().c_str());
  std::printf("1. Sample objects for the service\n");
  std::printf("   %-4s  %-22s %-22s %9s %9s  %s\n", "type", "description", "form", "content", "payload", "file");
  nlohmann::ordered_json manifest = nlohmann::ordered_json::object();
  for (auto& s : samples) {
    std::vector<uint8_t> object;
    if (s.plain) {
      write_bytes(platform::join_path(root, s.file), s.content);
      manifest[s.file] = s.type;
      // Enciphering pads to a multiple of 8 and adds at least one byte: 13 content bytes give 16,
      // while 16 give 24.
      s.payload_len = uint32_t((s.content.size() + 8) / 8 * 8);
    } else {
      object = s.form == Form::stored       ? stored_object(s.type, s.content)
               : s.form == Form::enciphered ? packed_object(s.type, s.content)
                                             : compressed_object(s.type, s.content);
      write_bytes(platform::join_path(root, s.file), object);
      s.payload_len = uint32_t(object.size() - ZUL_OBJ_HEADER_SIZE);
    }
    std::printf("   %-4s  %-22s %-22s %9zu %9u  %s%s\n", s.type.c_str(), ZUL_get_object_desc(s.type.c_str()),
                form_name(s.form), s.content.size(), s.payload_len, s.file.c_str(),
                s.plain ? " (plain; the service packs it)" : "");
  }
  std::string manifest_text = manifest.dump(2) + "\n";
  write_bytes(platform::join_path(root, "manifest.json"), std::vector<uint8_t>(manifest_text.begin(), manifest_text.end()));

  return root;
}

// Step 2: a fetch from the service, every object unpacked and compared
// with its original.  False when one does not match.
bool fetch_and_compare(const DemoDir& dir, const std::vector<Sample>& samples, const std::string& root) {
  bool all_ok = true;
  std::string client = dir.sub("client");
  {
    // The block ends the service before step 3 starts. The exchange is declared after it and so is
    // destroyed first, while the service still runs.
    ServiceThread service(demo_service(root));
    dir.enter(client);
    std::printf("\n2. Fetch from the service on 127.0.0.1:%u, unpack, compare with the originals\n", service.port());
    Exchange ex;
    int rc = ex.run(service.port());
    if (rc != 0) throw Failure("127.0.0.1:" + std::to_string(service.port()) + ": the fetch gave " + std::to_string(rc));
    const char* answer = ZUL_get_param(&ex.response.params, "Response");
    // The response command travels as one of the objects, hence the 1 taken off.
    std::printf("   response: Response=%s, %d objects besides the response command\n", answer ? answer : "(none)",
                ex.response.object_count - 1);
    std::printf("   %-4s  %-22s %-24s %9s  %s\n", "type", "form on the wire", "received as", "content", "check");
    for (const auto& s : samples) {
      const ZUL_object_storage* slot = nullptr;
      // Matched by the 4-byte type, not by position; if a type came twice, the last one would be
      // used.
      for (int i = 0; i < ex.response.object_count; ++i)
        if (std::memcmp(ex.response.objects[i].header.type, s.type.data(), 4) == 0) slot = &ex.response.objects[i];
      std::string where = "missing";
      // Failure is the starting value, so an object that is missing, or has neither a file nor
      // data, counts as failed without a branch of its own.
      std::string check = "FAILED";
      size_t got = 0;
      std::string wire = "-";
      if (slot != nullptr) {
        wire = flags_text(slot->header.flags);
        // An object arrives either in a file, which still has to be unpacked, or in memory, where
        // data is compared with the content directly.
        if (slot->file_name[0] != 0) {
          std::string file = to_utf8(slot->file_name);
          where = "file " + file;
          try {
            got = size_t(unpack_object_file(file, file + ".bin", nullptr));
            std::vector<uint8_t> back = read_whole_file(file + ".bin");
            if (same_bytes(s.content, back.data(), back.size())) check = "ok";
          } catch (const Failure& e) {
            check = std::string("FAILED: ") + e.what();
          }
        } else if (slot->data != nullptr) {
          where = "memory";
          got = content_length(*slot);
          if (same_bytes(s.content, slot->data, got)) check = "ok";
        }
      }
      if (check != "ok") all_ok = false;
      std::printf("   %-4s  %-22s %-24s %9zu  %s\n", s.type.c_str(), wire.c_str(), where.c_str(), got, check.c_str());
    }
  }

  return all_ok;
}

// Step 3b: the service sends the rest of the object as a piece from the
// stored length; it is appended, and the completed object is unpacked and
// compared.  False when any of it fails.
bool complete_from_the_rest(const DemoDir& dir, const std::vector<uint8_t>& dfsc, const std::vector<uint8_t>& big,
                            uint32_t total, int stored, const char16_t* partial16, const std::string& partial) {
  bool all_ok = true;
  // The rest of the object as a piece: the same header with the piece's
  // offset and length, and the payload from the stored length on.
  ZUL_obj_header h = decode_object_header(dfsc.data());
  // If 70000 of 200008 payload bytes are stored, the piece has offset 70000 and length 130008. The
  // other fields stay as in the whole object, including the CRC of its full content.
  h.piece_offset = uint32_t(stored);
  h.payload_len = total - uint32_t(stored);
  seal_object_header(h);
  std::vector<uint8_t> piece = encode_object_header(h);
  // Skips the object's own header and the bytes already stored, so the piece continues exactly
  // where the partial file ends.
  piece.insert(piece.end(), dfsc.begin() + ZUL_OBJ_HEADER_SIZE + stored, dfsc.end());
  std::string piece_root = dir.sub("service-rest");
  write_bytes(platform::join_path(piece_root, "pattern-pack-c.piece"), piece);

  ServiceThread service(demo_service(piece_root));
  Exchange ex;
  int rc = ex.run(service.port());
  const ZUL_object_storage* slot = nullptr;
  // After a failed fetch the loop does not run, so slot stays null and the step fails below.
  for (int i = 0; rc == 0 && i < ex.response.object_count; ++i)
    if (std::memcmp(ex.response.objects[i].header.type, "DFSC", 4) == 0) slot = &ex.response.objects[i];
  std::printf("   the service sends the rest as a piece from offset %d (%u bytes): the fetch gives %d\n", stored,
              h.payload_len, rc);
  int complete = 0;
  // Only a piece received into a file can be appended by name; one held in memory counts as a
  // failure here.
  if (slot == nullptr || slot->file_name[0] == 0) {
    all_ok = false;
  } else {
    // Success of the append and completeness are separate answers: a result of 0 alone does not
    // mean the object is whole, so both are checked at the end.
    int appended = ZUL_append_objdata_ff(slot->file_name, partial16, 0, &complete);
    ZUL_delete_file(slot->file_name);  // the piece is in the partial-object file now
    // Read back from the file, so the line printed below shows what its header now says and not
    // what the demo expects.
    ObjectFileHead after = read_object_file_head(partial);
    std::printf("   appended (result %d): %u of %u payload bytes, %s\n", appended, after.header.payload_len,
                after.header.total_len, complete == 1 ? "complete" : "NOT complete");
    std::string check = "FAILED";
    size_t got = 0;
    try {
      got = size_t(unpack_object_file(partial, "pattern-pack-c.bin", nullptr));
      std::vector<uint8_t> back = read_whole_file("pattern-pack-c.bin");
      if (same_bytes(big, back.data(), back.size())) check = "ok";
    } catch (const Failure& e) {
      check = std::string("FAILED: ") + e.what();
    }
    std::printf("   unpacked the completed object: %zu content bytes, check %s\n", got, check.c_str());
    // The partial file goes only after its content has matched; otherwise it stays in the
    // directory, where --keep lets it be looked at.
    if (check == "ok") ZUL_delete_file(partial16);  // consumed, as a client would
    if (appended != 0 || complete != 1 || check != "ok") all_ok = false;
  }
  return all_ok;
}

// Step 3: a download that breaks off mid-object, gathered and looked up,
// then completed.  False when any of it fails.
bool resume_broken_download(const DemoDir& dir) {
  bool all_ok = true;
  std::printf("\n3. A download that breaks off, gathered, resumed and completed\n");
  std::vector<uint8_t> big = noise(200000, 7);
  // Version 1.2 with a version text whose last five characters complete the
  // identity: 02050000 (package version) DFSC 345 12.
  std::string version = "01002" + std::string("2406011200") + "12" + "345";
  std::vector<uint8_t> dfsc = packed_object("DFSC", big, version);
  {
    ZUL_obj_header h = decode_object_header(dfsc.data());
    // ZUL_pack_obj is not given a package version, so it is set afterwards. This must happen
    // before the object is written and recorded, because the identity looked up later is taken
    // from the same header.
    set_field_text(h.package_version, 8, ZUL_PROTOCOL_VERSION);
    seal_object_header(h);
    encode_object_header(h, dfsc.data());
  }
  std::string source = platform::join_path(dir.path(), "pattern-pack-c.obj");
  write_bytes(source, dfsc);
  const uint32_t total = uint32_t(dfsc.size() - ZUL_OBJ_HEADER_SIZE);

  // Record the whole answer, then let a peer send only part of it.
  ZUL_response recorded;
  ZUL_init_response_for_sending(&recorded, "OK");
  // Nothing here frees this array; that is left to ZUL_clear_response, which is why it comes from
  // the C allocator and not from new.
  recorded.objects = static_cast<ZUL_object_storage*>(std::calloc(1, sizeof(ZUL_object_storage)));
  if (recorded.objects == nullptr) throw Failure("out of memory");
  recorded.object_count = 1;
  ZUL_init_object_storage(&recorded.objects[0]);
  set_file_name(recorded.objects[0].file_name, source);
  Captured answer = capture_send([&](KT_conn* c) { return ZUL_send_response(c, &recorded); }, "127.0.0.1");
  ZUL_clear_response(&recorded);
  if (answer.result != 0) throw Failure(source + ": the recorded answer could not be made");
  size_t head = http_head_length(answer.bytes);
  // 64 and 128 are the package header and the first object header. Their presence is checked here
  // because the length field read below lies inside the second.
  if (head == 0 || head == SIZE_MAX || answer.bytes.size() < head + 64 + 128)
    throw Failure("the recorded answer has no HTTP head and package");
  size_t command_at = head + ZUL_PACKAGE_HEADER_SIZE;
  // The response command comes first, and its payload length is at byte 48 of its header. With a
  // command payload of 24 bytes, the DFSC object starts 64 + 128 + 24 = 216 bytes after the HTTP
  // head, and the cut falls 70344 bytes after it.
  size_t dfsc_at = command_at + ZUL_OBJ_HEADER_SIZE + load_le32(answer.bytes.data() + command_at + 48);
  const uint32_t delivered = 70000;  // payload bytes the peer sends before it hangs up
  size_t cut = dfsc_at + ZUL_OBJ_HEADER_SIZE + delivered;
  // The cut must lie before the end: otherwise the peer would read past the answer, or send all of
  // it and nothing would break off.
  if (cut >= answer.bytes.size()) throw Failure("the recorded answer is shorter than expected");

  std::string client2 = dir.sub("resume");
  // Entered before the fetch, since the files left behind are then looked for in the current
  // directory by their obj_ prefix.
  dir.enter(client2);
  {
    BrokenPeer peer(answer.bytes, cut);
    Exchange ex;
    int rc = ex.run(peer.port());
    std::printf("   the peer hangs up after %u of %u payload bytes of the DFSC object: the fetch gives %d\n", delivered,
                total, rc);
    // Here the failure is the expected outcome: a fetch that gave 0 would fail the demo just as
    // another error would.
    if (rc != ZUL_E_LOAD) all_ok = false;
  }
  for (const auto& name : files_with_prefix(".", "obj_")) {
    ObjectFileHead h = read_object_file_head(name);
    std::printf("   left behind: %s, %llu of %u payload bytes\n", name.c_str(), (unsigned long long)h.payload_present(),
                h.header.payload_len);
  }
  int gathered = ZUL_chk_partial_obj_files(nullptr, u"obj_*");
  // Taken from the original object and not from the partial file, so the lookup succeeds only if
  // the gathered file kept the identity.
  std::string identity = object_versions(decode_object_header(dfsc.data())).identity;
  int major = 0, minor = 0, stored = 0;
  char version_text[11] = {};
  char16_t partial16[261] = {};
  int found = ZUL_get_obj_resume_info(identity.c_str(), &major, &minor, version_text, &stored, partial16);
  std::string partial = to_utf8(partial16);
  std::printf("   gathered (result %d) into %s\n", gathered, found == 1 ? partial.c_str() : "(nothing)");
  std::printf("   resume info for %s: %s, version %d.%d, %d of %u payload bytes stored\n", identity.c_str(),
              found == 1 ? "found" : "NOT FOUND", major, minor, stored, total);
  // Something but not everything must be stored. This also protects complete_from_the_rest, where
  // total - stored and the start of the copied payload are right only for a stored length within
  // the object.
  if (gathered != 0 || found != 1 || stored <= 0 || uint32_t(stored) >= total) {
    all_ok = false;
  } else if (!complete_from_the_rest(dir, dfsc, big, total, stored, partial16, partial)) {
    all_ok = false;
  }
  return all_ok;
}

int run_demo(const DemoOptions& o) {
  ZUL_initialize();
  // Declared before the DemoDir, so ZUL_cleanup runs last, and also when one of the steps throws.
  struct Cleanup {
    ~Cleanup() { ZUL_cleanup(); }
  } cleanup;
  DemoDir dir(o.keep);
  std::vector<Sample> samples;
  std::string root = write_samples(dir, samples);
  bool all_ok = fetch_and_compare(dir, samples, root);
  // Step 3 runs even when step 2 found a mismatch, so one run shows the state of both.
  if (!resume_broken_download(dir)) all_ok = false;

  std::printf("\n%s\n", all_ok ? "Every object arrived intact, and the interrupted one was resumed and verified."
                               : "Verification FAILED (see above).");
  // Written out before the throw, so the tables are not left in the buffer while the error is
  // reported.
  std::fflush(stdout);
  if (!all_ok) throw Failure("verification failed");
  return kExitOk;
}

}  // namespace

void add_demo(CLI::App& app, Runner& run) {
  // Shared, because the parser writes the flag and the job reads it after this function has
  // returned; the callbacks hold copies of the pointer.
  auto o = std::make_shared<DemoOptions>();
  auto* sub = app.add_subcommand("demo", "Run the whole exchange on built-in samples and verify it");
  sub->footer(
      "Makes sample objects (stored, enciphered, compressed and enciphered; one large), starts a service in "
      "this process on a free loopback port, fetches, unpacks and compares every object, then breaks a "
      "download off mid-object, gathers the piece, reads the resume info, completes and verifies the object. "
      "Everything happens in a temporary directory that is removed at the end. Exits 0 only when everything "
      "verified.");
  sub->add_flag("--keep", o->keep, "Keep the temporary directory for a look afterwards");
  // Parsing only stores the job in run, and the caller starts it later. run is held by reference
  // and must outlive the parsing.
  sub->callback([o, &run] { run = [o] { return run_demo(*o); }; });
}

}  // namespace zul::tool
