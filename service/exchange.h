// The library's part of one exchange: the command object of a request is
// loaded through a memory reader, and the response is sent (or rendered
// into memory once and reused) by the library's sending.
#pragma once

#include <zul.h>

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "answer_part.h"
#include "catalogue.h"
#include "resume_answer.h"

namespace zul::service {

struct CommandRead {
  bool ok = false;
  std::string command;  // the Command value, shown safely, or "no Command"
  std::string reason;   // why it could not be read
  std::optional<ResumeAsk> resume;  // a resume request (see resume_answer.h)
};

// Loads PACKAGE (a package header and the command object, complete in
// memory) with ZUL_load_package and parses its command text.
CommandRead read_command(std::span<const uint8_t> package);

// read_command for one event loop, remembering what the commands it saw
// gave: the result depends on the command's bytes alone, and the same
// command (a client that asks again, a fleet of alike clients) need not
// be deciphered again.  Bounded in entries and key size.
class CommandCache {
 public:
  // The command of the request whose command_key() is KEY and whose
  // package PACKAGE makes on a miss.
  CommandRead read(const std::string& key, const std::function<std::vector<uint8_t>()>& package);

 private:
  std::unordered_map<std::string, CommandRead> known_;
};

// Sends the catalogue's objects as the response to a request, after the
// response head.  0, or -1 as ZUL_send_response gives.
int send_catalogue(KT_conn* conn, const CatalogueSnapshot& snapshot);

// What the library writes for an answer before its first object: the HTTP
// head, the package header and the command object (for an answer without
// objects, all of it), when SEND writes that answer on the connection it
// is handed.  Empty when the send failed before that.  The objects
// themselves are never copied: the connection ends once the head is in.
std::vector<uint8_t> answer_head(const std::function<int(KT_conn*)>& send);

// The catalogue's objects after the head that ResponseCache gives for a
// catalogue not wholly in memory: exactly the bytes the library would send.
std::vector<AnswerPart> catalogue_parts(const CatalogueSnapshot& snapshot);

// The response for a catalogue, rendered by the library once per
// catalogue state and minute: every response of that minute carries the
// same bytes (the times in its headers have minutes).  For a catalogue
// wholly in memory that is the whole response; otherwise its head
// (answer_head), which catalogue_parts follow.
class ResponseCache {
 public:
  // The rendered response or head, or nothing when rendering failed.  With
  // CLOSING its head also says "Connection: close", for a client that
  // would otherwise send another request on the connection.
  std::shared_ptr<const std::vector<uint8_t>> get(const std::shared_ptr<const CatalogueSnapshot>& snapshot,
                                                  bool closing = false);

 private:
  std::mutex mutex_;
  std::shared_ptr<const CatalogueSnapshot> snapshot_;
  int64_t minute_ = -1;
  std::shared_ptr<const std::vector<uint8_t>> bytes_;
  std::shared_ptr<const std::vector<uint8_t>> closing_bytes_;
};

// RESPONSE with "Connection: close" as the last field of its HTTP head;
// empty when RESPONSE has no complete head.
std::vector<uint8_t> with_connection_close(std::span<const uint8_t> response);

}  // namespace zul::service
