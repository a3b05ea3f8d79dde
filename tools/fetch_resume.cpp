/*
 * Continues broken-off object transfers in one directory. Leftover pieces are merged first, then
 * each incomplete partial-object file gets one request for the bytes after its stored offset; the
 * answer is appended and the finished object unpacked as proof. The library works in the current
 * directory, so file names stay bare until the report joins them to the output directory. A failed
 * transfer becomes a result text, and the next object still gets its turn.
 */
#include "fetch_resume.h"

#include <zul.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "capture.h"
#include "common.h"
#include "object_file.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace zul::tool {

namespace {

// The request parameters of a resume request, as the service reads them
// (docs/protocol.md).
constexpr const char* kIdentity = "ResumeIdentity";
// Sent as "major.minor": 3 and 1 give "3.1".
constexpr const char* kVersion = "ResumeVersion";
// The stored payload length in decimal, which is also the offset of the first byte wanted.
constexpr const char* kFrom = "ResumeFrom";
// The object's type, whole payload length and content checksum: what
// tells objects apart whose identity reads as empty.
constexpr const char* kType = "ResumeType";
constexpr const char* kLength = "ResumeLength";
// Eight lower-case hex digits with leading zeros, so 0x1a2b is sent as "00001a2b".
constexpr const char* kCrc = "ResumeCrc";

struct Incomplete {
  std::string partial;  // name of the partial-object file (current directory)
  std::string identity;
  int major = 0, minor = 0;
  // Payload bytes held so far, and the payload length of the whole object.
  uint32_t stored = 0, total = 0;
  std::string type;
  uint32_t crc = 0;
};

// The partial-object files of the current directory that are not complete.
std::vector<Incomplete> incomplete_objects() {
  std::vector<Incomplete> found;
  std::error_code ec;
  // The error code is tested before each step, so a directory that cannot be read ends the search
  // with what was found instead of throwing.
  for (auto it = fs::directory_iterator(fs_path("."), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = path_text(it->path().filename());
    if (name.rfind("part_obj_", 0) != 0) continue;
    ObjectFileHead head;
    try {
      head = read_object_file_head(name);
    } catch (const Failure&) {
      // A file with the right prefix but no readable object head is passed over and does not stop
      // the run.
      continue;
    }
    // The lengths count only if the header's checksum holds. With 100 of 100 bytes present the
    // object is complete and needs no request.
    if (!head.checksum_ok || head.header.payload_len >= head.header.total_len) continue;
    Incomplete in;
    char identity[18] = {};
    ZUL_break_obj_header(&head.header, identity, 18, nullptr, nullptr);
    in.identity = identity;
    // The lookup gives what is stored as the library counts it.
    char version_text[10];
    int stored = 0;
    char16_t partial[261] = {};
    // The lookup goes by identity and names one file, so when several files share an identity,
    // only the one it names gets into the list.
    if (ZUL_get_obj_resume_info(identity, &in.major, &in.minor, version_text, &stored, partial) != 1) continue;
    in.partial = to_utf8(partial);
    if (in.partial != name) continue;  // another file of that identity answered
    in.stored = uint32_t(stored);
    in.total = head.header.total_len;
    // A type that fills its field has no closing zero, so the length is bounded by the field's
    // size.
    in.type.assign(head.header.type, strnlen(head.header.type, sizeof head.header.type));
    in.crc = head.header.payload_crc;
    found.push_back(in);
  }
  // Directory order is unspecified; sorting by name makes the order of requests and of the report
  // repeatable.
  std::sort(found.begin(), found.end(), [](auto& a, auto& b) { return a.partial < b.partial; });
  return found;
}

// Holds what one request needs, so that each return from resume_one releases it. The files
// received with the response are deleted as well, so a piece has to be appended before this goes
// out of scope.
struct Exchange {
  // Starts without a socket, so the destructor has a defined value to close even when no
  // connection was made.
  KT_conn conn = plain_connection(-1);
  ZUL_request request;
  ZUL_response response;
  Exchange() {
    ZUL_init_request(&request);
    ZUL_init_response(&response);
  }
  ~Exchange() {
    KT_close(&conn);
    // Runs before ZUL_clear_response, because the file names are read from the response.
    for (int i = 0; i < response.object_count; ++i)
      if (response.objects[i].file_name[0] != 0) ZUL_delete_file(response.objects[i].file_name);
    ZUL_clear_request(&request);
    ZUL_clear_response(&response);
  }
};

// Asks for the rest of IN and appends it.  The outcome for the report.
ordered_json resume_one(const ResumeFetch& r, const Incomplete& in) {
  ordered_json j = {{"partial", in.partial}, {"identity", in.identity}, {"from", in.stored}, {"total", in.total}};
  Exchange x;
  const std::string version = std::to_string(in.major) + "." + std::to_string(in.minor);
  const std::string from = std::to_string(in.stored), total = std::to_string(in.total);
  // Eight hex digits and the closing zero.
  char crc[9];
  std::snprintf(crc, sizeof crc, "%08x", unsigned(in.crc));
  ZUL_init_request_for_sending(&x.request, r.command.c_str(), r.protocol.c_str());
  if (ZUL_set_param(&x.request.params, kIdentity, in.identity.c_str()) != 0 ||
      ZUL_set_param(&x.request.params, kVersion, version.c_str()) != 0 ||
      ZUL_set_param(&x.request.params, kFrom, from.c_str()) != 0 ||
      ZUL_set_param(&x.request.params, kType, in.type.c_str()) != 0 ||
      ZUL_set_param(&x.request.params, kLength, total.c_str()) != 0 ||
      ZUL_set_param(&x.request.params, kCrc, crc) != 0)
    throw Failure("out of memory");
  const std::u16string host = to_utf16(r.host);
  if (KT_connect(host.c_str(), r.port, &x.conn, r.timeout, r.no_proxy ? 0 : 1, 0) != 1) {
    j["result"] = "cannot connect";
    return j;
  }
  if (ZUL_send_n_recv(&x.conn, &x.request, &x.response) != 0) {
    // What arrived of the piece is kept: gathered, it moves the object on.
    ZUL_chk_partial_obj_files(nullptr, u"obj_*");
    j["result"] = "the transfer broke off again";
    return j;
  }
  const char* answer = ZUL_get_param(&x.response.params, "Response");
  const ZUL_object_storage* piece = nullptr;
  // Entries without a file name are skipped; if several have one, the last is used.
  for (int i = 0; i < x.response.object_count; ++i)
    if (x.response.objects[i].file_name[0] != 0) piece = &x.response.objects[i];
  if (answer == nullptr || std::string(answer) != "OK" || piece == nullptr) {
    j["result"] = "the service has no rest for it (" + printable(answer ? answer : "no Response") + ")";
    return j;
  }
  // Separate from the return value: a return of 0 says the piece was joined, and only complete ==
  // 1 says that nothing is missing any more.
  int complete = 0;
  const std::u16string partial = to_utf16(in.partial);
  ZUL_clear_last_error();  // only this call's reason is news
  if (ZUL_append_objdata_ff(piece->file_name, partial.c_str(), 0, &complete) != 0) {
    char reason[512] = {};
    ZUL_last_error(reason, sizeof reason);
    j["result"] = std::string("the piece was refused") + (reason[0] != 0 ? std::string(": ") + reason : "");
    return j;
  }
  if (complete != 1) {
    j["result"] = "still incomplete";
    return j;
  }
  // The check: the whole object unpacks and its content checksum holds.
  const std::string content = in.partial + ".bin";
  try {
    // Throws Failure when the object does not unpack, so "complete" is set only after it returned.
    j["content_len"] = unpack_object_file(in.partial, content, nullptr);
    j["result"] = "complete";
    // Unless unpacking was asked for, the content file served only as the check and is removed.
    if (r.unpack)
      j["unpacked"] = path_text(fs_path(r.out) / fs_path(content));
    else
      fs::remove(fs_path(content));
  } catch (const Failure& e) {
    j["result"] = std::string("complete, but it does not unpack: ") + e.what();
  }
  return j;
}

}  // namespace

int run_fetch_resume(const ResumeFetch& r) {
  ensure_directory(r.out);
  ZUL_initialize();
  // Pairs ZUL_cleanup with ZUL_initialize on every way out, also when a Failure leaves the
  // function.
  struct Cleanup {
    ~Cleanup() { ZUL_cleanup(); }
  } cleanup;
  ordered_json report = ordered_json::array();
  bool all_complete = true;
  {
    // The inner block ends before the report is printed, so the process is back in its starting
    // directory by then, where a relative r.out in the reported paths holds.
    DirectoryGuard back;
    back.enter(r.out);
    // Pieces that broke off are added to their partial-object files first.
    ZUL_chk_partial_obj_files(nullptr, u"obj_*");
    // The list is made once, after the merge, so an object that breaks off again is not retried in
    // the same run.
    for (const Incomplete& in : incomplete_objects()) {
      ordered_json j = resume_one(r, in);
      // Compares the whole text, so "complete, but it does not unpack" counts as a failure. With
      // nothing to resume the flag stays true and the exit code is kExitOk.
      all_complete = all_complete && j["result"] == "complete";
      j["partial"] = path_text(fs_path(r.out) / fs_path(in.partial));
      report.push_back(j);
    }
  }
  if (r.json) {
    std::printf("%s\n", report.dump(2).c_str());
  } else if (report.empty()) {
    std::printf("nothing to resume in %s\n", r.out.c_str());
  } else {
    for (const auto& j : report)
      std::printf("%s (%s) from payload offset %u of %u: %s\n", j["partial"].get<std::string>().c_str(),
                  printable(j["identity"].get<std::string>()).c_str(), j["from"].get<uint32_t>(),
                  j["total"].get<uint32_t>(), j["result"].get<std::string>().c_str());
  }
  std::fflush(stdout);
  return all_complete ? kExitOk : kExitFailure;
}

}  // namespace zul::tool
