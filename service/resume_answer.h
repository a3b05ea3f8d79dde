// Resume requests: a client that holds the first bytes of an object asks
// for the rest, naming the object by identity and version and giving how
// many payload bytes it holds.  The answer carries one piece that runs
// from there to the end of the object.
#pragma once

#include <zul.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "answer_part.h"
#include "catalogue.h"

namespace zul::service {

// The request parameters of a resume request.
inline constexpr const char* kResumeIdentity = "ResumeIdentity";  // 17 characters
inline constexpr const char* kResumeVersion = "ResumeVersion";    // "major.minor"
inline constexpr const char* kResumeFrom = "ResumeFrom";          // stored payload bytes
// What else names the object, for identities that read as empty (objects
// whose package version is empty, as every packed object's is): its type
// code, its whole payload length and its content checksum.
inline constexpr const char* kResumeType = "ResumeType";      // 4 characters
inline constexpr const char* kResumeLength = "ResumeLength";  // whole payload bytes
inline constexpr const char* kResumeCrc = "ResumeCrc";        // 8 hex digits

// Response texts (the Response parameter) besides "OK".
inline constexpr const char* kUnknownObject = "UnknownObject";
inline constexpr const char* kBadOffset = "BadOffset";
inline constexpr const char* kAmbiguousObject = "AmbiguousObject";

struct ResumeAsk {
  std::string identity;
  int major = 0, minor = 0;
  uint32_t from = 0;
  std::optional<std::string> type;
  std::optional<uint32_t> length, crc;
};

// The resume request in PARAMS: nothing when it is not one; ERROR is set
// when the parameters are there but malformed.
std::optional<ResumeAsk> resume_ask_of(const ZUL_params& params, std::string& error);

// Sends the answer to ASK after the response head: the piece of the one
// catalogue object that matches every part of ASK from ASK.from on, or no
// object and the Response text kUnknownObject, kAmbiguousObject (more than
// one matches: the answer is never a guess) or kBadOffset.  OUTCOME names
// which.  0, or -1 when sending failed.
int send_resume_answer(KT_conn* conn, const CatalogueSnapshot& snapshot, const ResumeAsk& ask,
                       std::string& outcome);

// The same answer for the event loop to send: HEAD (see answer_head),
// then PARTS; nothing when it could not be made.  It may take a while (the
// piece is written to a file first), so a worker makes it.
struct ResumeReply {
  std::vector<uint8_t> head;
  std::vector<AnswerPart> parts;
};
std::optional<ResumeReply> resume_reply(const CatalogueSnapshot& snapshot, const ResumeAsk& ask, std::string& outcome);

}  // namespace zul::service
