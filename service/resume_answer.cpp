/*
 * Answers a request for the rest of an object in two stages. resume_ask_of() checks the parameters
 * and yields a ResumeAsk; make_reply() then finds the object in the snapshot, has the library
 * write the piece to a temporary file and holds that file open. send_resume_answer() sends the
 * result at once, while resume_reply() returns it as head and parts. An ask that cannot be met
 * still gets an answer; an empty result means that making one failed.
 */
#include "resume_answer.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"
#include "exchange.h"
#include "platform/platform.h"

namespace zul::service {

namespace {

// Ten digits at most keep the value below 10^10, so the 64-bit sum cannot overflow before it is
// held against LIMIT. OUT is written only on success, and leading zeros are accepted.
bool parse_number(const char* text, uint64_t limit, uint64_t& out) {
  if (text == nullptr || *text == '\0' || std::strlen(text) > 10) return false;
  uint64_t value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + uint64_t(*p - '0');
  }
  if (value > limit) return false;
  out = value;
  return true;
}

bool parse_hex32(const char* text, uint64_t& out) {
  // Exactly 8 digits, so the value fits 32 bits and leading zeros must be written: "1f" is
  // refused, "0000001F" gives 31.
  if (text == nullptr || std::strlen(text) != 8) return false;
  uint64_t value = 0;
  for (const char* p = text; *p; ++p) {
    const char c = *p;
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return false;
    value = value * 16 + uint64_t(digit);
  }
  out = value;
  return true;
}

// The header of entry E, from memory or from its open file.
bool header_of(const CatalogueEntry& e, ZUL_obj_header& header) {
  if (e.bytes) {
    if (e.bytes->size() < sizeof header) return false;
    std::memcpy(&header, e.bytes->data(), sizeof header);
    return true;
  }
  return e.file && platform::read_at(e.file->fd(), &header, sizeof header, 0) == ssize_t(sizeof header);
}

// Matches as the resume lookup does (the first 17 characters of the
// identity, both version numbers) and on whatever else ASK names.  Nothing
// when no object or more than one matches (AMBIGUOUS tells which).
const CatalogueEntry* find_object(const CatalogueSnapshot& snapshot, const ResumeAsk& ask, ZUL_obj_header& header,
                                  bool& ambiguous) {
  const CatalogueEntry* found = nullptr;
  ambiguous = false;
  // Goes on after a match, since only the remaining entries can show whether a second one matches
  // too.
  for (const auto& e : snapshot.entries) {
    ZUL_obj_header h;
    char identity[18] = {};
    int major = -1, minor = -1;
    // An entry whose header cannot be read or broken up is passed over, so it does not end the
    // lookup for the others. The buffer of 18 holds 17 characters and a NUL.
    if (!header_of(e, h) || ZUL_break_obj_header(&h, identity, 18, &major, &minor) != 0) continue;
    if (ask.identity != identity || ask.major != major || ask.minor != minor) continue;
    if (ask.type && *ask.type != std::string(h.type, strnlen(h.type, sizeof h.type))) continue;
    if (ask.length && *ask.length != h.payload_len) continue;
    if (ask.crc && *ask.crc != h.payload_crc) continue;
    if (found != nullptr) {
      ambiguous = true;
      return nullptr;
    }
    found = &e;
    header = h;
  }
  return found;
}

// A piece file in the working directory, deleted when it goes.
struct PieceFile {
  std::u16string name;
  ~PieceFile() {
    // An empty name means there is nothing to delete: no file was made, or its ownership has
    // passed on.
    if (!name.empty()) ZUL_delete_file(name.c_str());
  }
};

int send_answer(KT_conn* conn, const char* response_text, ZUL_object_storage* slot) {
  ZUL_response response;
  ZUL_init_response_for_sending(&response, response_text);
  if (slot != nullptr) {
    // The array stays with response until ZUL_clear_response(), which runs whether or not the send
    // succeeds; the slot is copied into it by value.
    response.objects = static_cast<ZUL_object_storage*>(std::calloc(1, sizeof(ZUL_object_storage)));
    if (response.objects == nullptr) {
      ZUL_clear_response(&response);
      return -1;
    }
    response.objects[0] = *slot;
    response.object_count = 1;
  }
  const int rc = ZUL_send_response(conn, &response);
  ZUL_clear_response(&response);
  return rc;
}

}  // namespace

std::optional<ResumeAsk> resume_ask_of(const ZUL_params& params, std::string& error) {
  const char* identity = ZUL_get_param(&params, kResumeIdentity);
  const char* version = ZUL_get_param(&params, kResumeVersion);
  const char* from = ZUL_get_param(&params, kResumeFrom);
  // One of these three is enough to make it a resume request, and a missing one is then an error;
  // type, length or checksum alone are not. ERROR is left untouched here.
  if (identity == nullptr && version == nullptr && from == nullptr) return std::nullopt;
  error.clear();
  ResumeAsk ask;
  uint64_t major = 0, minor = 0, offset = 0;
  // "3.14" splits at the first dot into 3 and 14; in "3.1.4" the part behind it is "1.4", which
  // parse_number() refuses.
  const char* dot = version ? std::strchr(version, '.') : nullptr;
  // An identity may read as empty: it ends at its first NUL byte.
  if (identity == nullptr || std::strlen(identity) > 17) {
    error = std::string(kResumeIdentity) + " must hold at most 17 characters";
  } else if (dot == nullptr || !parse_number(std::string(version, dot).c_str(), 0xffff, major) ||
             !parse_number(dot + 1, 0xffff, minor)) {
    error = std::string(kResumeVersion) + " must be MAJOR.MINOR";
  } else if (!parse_number(from, UINT32_MAX, offset)) {
    error = std::string(kResumeFrom) + " must be a byte count";
  }
  const char* type = ZUL_get_param(&params, kResumeType);
  const char* length = ZUL_get_param(&params, kResumeLength);
  const char* crc = ZUL_get_param(&params, kResumeCrc);
  uint64_t whole = 0, check = 0;
  if (error.empty() && type != nullptr && std::strlen(type) != 4)
    error = std::string(kResumeType) + " must be a type code of 4 characters";
  else if (error.empty() && length != nullptr && !parse_number(length, UINT32_MAX, whole))
    error = std::string(kResumeLength) + " must be a byte count";
  else if (error.empty() && crc != nullptr && !parse_hex32(crc, check))
    error = std::string(kResumeCrc) + " must be 8 hex digits";
  // A malformed request returns a default ask rather than nothing, so the caller must look at
  // ERROR before using it.
  if (!error.empty()) return ask;
  if (type) ask.type = type;
  if (length) ask.length = uint32_t(whole);
  if (crc) ask.crc = uint32_t(check);
  ask.identity = identity;
  ask.major = int(major);
  ask.minor = int(minor);
  ask.from = uint32_t(offset);
  return ask;
}

namespace {

// The answer to ASK made ready: its Response text and, for "OK", the
// piece, held open (its name is gone already).
struct Reply {
  std::string text;
  std::shared_ptr<HeldFile> piece;
};

std::optional<Reply> make_reply(const CatalogueSnapshot& snapshot, const ResumeAsk& ask, std::string& outcome) {
  ZUL_obj_header header;
  bool ambiguous = false;
  const CatalogueEntry* entry = find_object(snapshot, ask, header, ambiguous);
  if (entry == nullptr) {
    outcome = ambiguous ? kAmbiguousObject : kUnknownObject;
    return Reply{outcome, nullptr};
  }
  // An offset equal to the payload length passes: with 1000 bytes, 1000 goes on to the library and
  // 1001 is kBadOffset.
  if (ask.from > header.payload_len) {
    outcome = kBadOffset;
    return Reply{kBadOffset, nullptr};
  }
  // The piece is made by the library from the object as a file: the open
  // file of a bulk object, or the bytes of one held in memory written out.
  PieceFile source, piece;
  std::u16string object_name;
  if (entry->file) {
    object_name = tool::to_utf16(entry->file->path());
  } else {
    std::u16string made;
    const int fd = platform::create_unique(u"resume_src_XXXXXX", made);
    if (fd < 0) return std::nullopt;
    // Named before the write, so that a failed write or any later return deletes the file.
    source.name = made;
    const auto& bytes = *entry->bytes;
    const bool written = platform::write_full(fd, bytes.data(), bytes.size());
    platform::close_fd(fd);
    if (!written) return std::nullopt;
    object_name = made;
  }
  {
    std::u16string made;
    const int fd = platform::create_unique(u"resume_piece_XXXXXX", made);
    if (fd < 0) return std::nullopt;
    // Creating the file only reserves a unique name; the library is given that name to write to,
    // so the descriptor is closed first.
    platform::close_fd(fd);
    piece.name = made;
  }
  if (ZUL_make_piece_fnfn(object_name.c_str(), piece.name.c_str(), ask.from) != 0) return std::nullopt;
  const int fd = platform::open_read(piece.name.c_str());
  if (fd < 0) return std::nullopt;
  // The piece lives on through its descriptor; where an open file keeps
  // its name, the held file deletes it once closed.
  const std::string piece_name = platform::to_utf8(piece.name);
  // Cleared so that the destructor of piece leaves the file alone; its removal is settled below.
  piece.name.clear();
  outcome = "piece from " + std::to_string(ask.from);
  return Reply{"OK", std::make_shared<HeldFile>(fd, platform::delete_while_open(piece_name) ? "" : piece_name)};
}

int send_reply(KT_conn* conn, const Reply& reply) {
  if (!reply.piece) return send_answer(conn, reply.text.c_str(), nullptr);
  ZUL_object_storage slot;
  ZUL_init_object_storage(&slot);
  tool::set_file_name(slot.file_name, reply.piece->path());
  return send_answer(conn, reply.text.c_str(), &slot);
}

}  // namespace

int send_resume_answer(KT_conn* conn, const CatalogueSnapshot& snapshot, const ResumeAsk& ask,
                       std::string& outcome) {
  // The reply holds the piece open until the send has returned. A result of -1 covers a failure to
  // make the answer as well as to send it.
  std::optional<Reply> reply = make_reply(snapshot, ask, outcome);
  return reply ? send_reply(conn, *reply) : -1;
}

std::optional<ResumeReply> resume_reply(const CatalogueSnapshot& snapshot, const ResumeAsk& ask, std::string& outcome) {
  std::optional<Reply> reply = make_reply(snapshot, ask, outcome);
  if (!reply) return std::nullopt;
  ResumeReply out;
  out.head = answer_head([&](KT_conn* conn) { return send_reply(conn, *reply); });
  if (out.head.empty()) return std::nullopt;
  if (reply->piece) {
    const int64_t size = platform::size_of(reply->piece->fd());
    if (size < 0) return std::nullopt;
    // The part shares ownership of the held file, so the piece stays open after reply is gone. A
    // refusal has no piece and leaves parts empty.
    out.parts.push_back({nullptr, reply->piece, uint64_t(size)});
  }
  return out;
}

}  // namespace zul::service
