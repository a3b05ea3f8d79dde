// zul partial gather|resume|append: the partial-object functions, for a
// person.

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "common.h"
#include "object_file.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace zul::tool {

namespace {

// One instance serves all four subcommands, and a subcommand fills just the fields it registers in
// add_partial; the rest keep their defaults. The field piece is an input for append but the file
// to write for piece.
struct PartialOptions {
  std::string dir;
  std::string pattern;
  std::string identity;
  std::string from_object;
  std::string piece;
  std::string partial;
  std::string object;
  uint32_t offset = 0;
  bool json = false;
};

// An empty whole counts as 100.0 so that nothing is divided by zero; 250 of 1000 gives 25.0.
double percent(uint64_t part, uint64_t whole) { return whole == 0 ? 100.0 : double(part) * 100.0 / double(whole); }

// What a partial-object file holds, or nothing when it is not there.
std::optional<ordered_json> partial_state(const std::string& path) {
  // With an error code, exists() reports a path that cannot be examined as false instead of
  // throwing, so it counts as not there.
  std::error_code ec;
  if (!fs::exists(fs_path(path), ec)) return std::nullopt;
  // A file that exists but has no readable head is not the same as no file: a Failure from here is
  // not caught and reaches the caller.
  ObjectFileHead head = read_object_file_head(path);
  ordered_json j;
  j["file"] = path;
  j["present"] = head.header.payload_len;
  j["total"] = head.header.total_len;
  j["percent"] = percent(head.header.payload_len, head.header.total_len);
  // A total length of 0 does not count as complete, although percent() gives 100.0 for it. 1000 of
  // 1000 is complete, 999 of 1000 is not.
  j["complete"] = head.header.total_len != 0 && head.header.payload_len == head.header.total_len;
  j["checksum_ok"] = head.checksum_ok;
  return j;
}

// Takes what partial_state() returns: the four keys read here must exist, because indexing a const
// JSON object by a missing key is undefined. 250 of 1000 gives "250 of 1000 payload bytes
// (25.0%)".
std::string state_text(const ordered_json& s) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%u of %u payload bytes (%.1f%%)%s", s["present"].get<uint32_t>(),
                s["total"].get<uint32_t>(), s["percent"].get<double>(), s["complete"].get<bool>() ? ", complete" : "");
  return buf;
}

// Works in two passes: the first reads the head of every match and sorts them into gatherable or
// not, the second hands the gatherable ones to the library. The heads must be read first because
// gathering deletes the files it takes, and the report still needs their type and identity.
int run_gather(const PartialOptions& o) {
  // The pattern is searched for in DIR, ended by the system's separator.
  const std::string dir = o.dir.empty() ? std::string() : platform::join_path(o.dir, "");
  // The "." serves the directory check and its message; dir itself stays empty, so the reported
  // paths keep the form the user typed.
  std::string search_dir = dir.empty() ? "." : dir;
  std::error_code ec;
  if (!fs::is_directory(fs_path(search_dir), ec)) throw Failure(search_dir + ": not a directory");

  // Look at the matches first, to tell afterwards what happened to each.
  struct Match {
    // The bare file name, used once the process has entered the directory.
    std::string name;
    // The name joined to dir, which opens the file from the starting directory and identifies it
    // in the report.
    std::string path;
    // Why the file is left alone; stays empty when gatherable is true.
    std::string verdict;
    bool gatherable = false;
    // A copy of the header, needed after the file itself may be gone.
    ZUL_obj_header header{};
  };
  std::vector<Match> matches;
  // The library's own search: the files it would gather are the ones listed.
  for (const std::u16string& found : platform::find_files(to_utf16(platform::join_path(dir, o.pattern)))) {
    std::string name = to_utf8(std::u16string_view(found));
    Match m;
    m.name = name;
    m.path = platform::join_path(dir, name);
    // Caught per file, so that one match with an unreadable head is listed with its reason and the
    // others are still looked at.
    try {
      ObjectFileHead head = read_object_file_head(m.path);
      m.header = head.header;
      std::string type(head.header.type, 4);
      // The checksum comes first because the lengths and the type are read from that same header
      // and mean nothing if it is damaged. Then the size decides: with a header_len of 100 and a
      // payload_len of 1000, a file of 1100 bytes is complete and one of 1099 is not. The sum is
      // made in 64 bits so that a large payload_len cannot wrap it round.
      if (!head.checksum_ok)
        m.verdict = "header checksum does not hold";
      else if (head.file_size >= uint64_t(head.header.payload_len) + head.header.header_len)
        m.verdict = "complete";
      else if (!is_resumable_type(type))
        m.verdict = "incomplete, but type " + printable(type) + " is not resumable";
      else
        m.gatherable = true;
    } catch (const Failure& e) {
      m.verdict = e.what();
    }
    matches.push_back(std::move(m));
  }
  // This order is both the order of gathering and the order of the report.
  std::sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) { return a.name < b.name; });

  // The partial-object files go where the pieces are, so that resume --dir
  // finds them: the library gathers into the current directory.  One
  // gathering per piece lets the report show each piece as it was taken.
  ordered_json report = ordered_json::array();
  // Holds the last non-zero result of the library; a later success does not clear it, so one
  // failure is enough to fail the command at the end.
  int rc = 0;
  {
    // From here to the end of the block files are opened by bare name. The joined paths are for
    // the report alone: opening one here would apply a relative --dir twice.
    DirectoryGuard back;
    if (!dir.empty()) back.enter(dir);
    for (const auto& m : matches) {
      ordered_json j;
      j["file"] = m.path;
      if (!m.gatherable) {
        j["action"] = "left alone";
        j["reason"] = m.verdict;
        report.push_back(j);
        continue;
      }
      // A name that holds a wildcard would match more than itself: such
      // pieces are left to the closing gathering of the whole pattern.
      if (m.name.find_first_of("*?") == std::string::npos) {
        // A failure is noted and the loop goes on, so that the remaining pieces get their turn.
        int one = ZUL_chk_partial_obj_files(nullptr, to_utf16(m.name).c_str());
        if (one != 0) rc = one;
      }
      // Derived from the saved header, since the piece may have been deleted by the call above.
      const std::optional<std::string> name = partial_file_name(m.header);
      j["action"] = fs::exists(fs_path(m.name), ec) ? "not gathered" : "gathered";
      j["type"] = field_text(m.header.type, 4);
      // An identity that cannot stand in a file name gets no partial-object file.
      const std::string target = name.value_or("");
      if (name)
        j["partial"] = platform::join_path(o.dir, target);
      else
        j["reason"] = "its identity cannot stand in a file name";
      // Read straight after this piece was handed over, so several pieces of one object show its
      // partial-object file growing from entry to entry. The file is opened by bare name, then its
      // "file" entry is replaced by the path as seen from the starting directory.
      if (auto s = name ? partial_state(target) : std::nullopt) {
        (*s)["file"] = platform::join_path(o.dir, target);
        j["state"] = *s;
      }
      report.push_back(j);
    }
    // Runs even when the list of matches is empty or holds nothing gatherable, and its failure
    // counts like that of a single piece.
    int rest = ZUL_chk_partial_obj_files(nullptr, to_utf16(o.pattern).c_str());
    if (rest != 0) rc = rest;
  }
  // The report is printed before a failure is raised, so the user learns what happened to each
  // file even when rc is not 0.
  if (o.json) {
    std::printf("%s\n", ordered_json({{"result", rc}, {"files", report}}).dump(2).c_str());
  } else {
    // No match is a message, not an error, as long as the library reported none.
    if (report.empty()) std::printf("no file matches %s\n", platform::join_path(dir, o.pattern).c_str());
    for (const auto& j : report) {
      std::string action = j["action"].get<std::string>();
      // An entry without "partial" has a "reason": it was left alone, or its identity gives no
      // file name. The else branch relies on that.
      if (j.contains("partial")) {
        std::printf("%s %s (%s) into %s", action.c_str(), j["file"].get<std::string>().c_str(),
                    printable(j["type"].get<std::string>()).c_str(), printable(j["partial"].get<std::string>()).c_str());
        if (j.contains("state")) std::printf(": %s", state_text(j["state"]).c_str());
        std::printf("\n");
      } else {
        std::printf("%s %s: %s\n", action.c_str(), j["file"].get<std::string>().c_str(),
                    j["reason"].get<std::string>().c_str());
      }
    }
  }
  // Pushes the report out before the exception below leads to an error message, so that the two
  // keep their order.
  std::fflush(stdout);
  if (rc != 0) throw Failure(platform::join_path(dir, o.pattern) + ": gathering failed (a match shorter than a header, or an append refused)");
  return kExitOk;
}

// Looks up the partial-object file of one identity, given directly or taken from an object file's
// header. If both were set, the header would win, but the command line refuses that pair.
int run_resume(const PartialOptions& o) {
  std::string identity = o.identity;
  if (!o.from_object.empty()) {
    ObjectFileHead head = read_object_file_head(o.from_object);
    // The identity is built from header fields, so a damaged header would lead to a lookup for the
    // wrong object.
    if (!head.checksum_ok) throw Failure(o.from_object + ": object header checksum does not hold");
    identity = object_versions(head.header).identity;
  }
  // Only too long an identity is refused here; a shorter one goes to the library as it stands.
  if (identity.size() > 17) throw UsageError("an identity has 17 characters, '" + printable(identity) + "' has more");
  std::string where = o.dir.empty() ? "." : o.dir;
  int major = 0, minor = 0, stored = 0;
  // Ten characters and a closing zero.
  char version_text[11] = {};
  // Zeroed because it is converted to UTF-8 before the result is checked; if the library writes
  // nothing, the name is simply empty.
  char16_t name16[261] = {};
  int rc;
  std::optional<ordered_json> state;
  std::string name;
  {
    // The lookup takes no directory, so the process has to enter it. The --from-object file was
    // read before this, which keeps its relative path based on the starting directory.
    DirectoryGuard back;
    if (!o.dir.empty()) back.enter(o.dir);
    rc = ZUL_get_obj_resume_info(identity.c_str(), &major, &minor, version_text, &stored, name16);
    name = to_utf8(name16);
    // A result of 1 means found. The state must be read inside this block, because the name has no
    // directory part.
    if (rc == 1) state = partial_state(name);
  }
  if (rc != 1)
    throw Failure("no partial-object file for identity '" + printable(identity) + "' in " + where);
  std::string path = platform::join_path(o.dir, name);
  if (o.json) {
    ordered_json j = {{"identity", identity}, {"partial", path},   {"stored_len", stored},
                      {"major", major},       {"minor", minor},    {"version_text", field_text(version_text, 10)}};
    // The file may have no state if it could not be found again after the lookup; these two keys
    // are then left out.
    if (state) j["total"] = (*state)["total"], j["complete"] = (*state)["complete"];
    std::printf("%s\n", j.dump(2).c_str());
  } else {
    std::printf("%s: partial-object file of %s\n", path.c_str(), printable(identity).c_str());
    std::printf("  version %d.%d, version text \"%s\"\n", major, minor, printable(field_text(version_text, 10)).c_str());
    if (state) std::printf("  holds %s\n", state_text(*state).c_str());
    // The stored length is also the next offset: with 4096 bytes held, payload bytes 0 to 4095 are
    // there and the rest starts at 4096. That is the OFFSET 'zul partial piece' takes.
    if (state && (*state)["complete"].get<bool>())
      std::printf("  complete: unpack it with 'zul unpack %s OUT'\n", path.c_str());
    else
      std::printf("  ask for the rest from payload offset %d\n", stored);
  }
  return kExitOk;
}

// Checks the piece against the partial-object file, lets the library append it, then reads the
// file again to report the change. After a refusal, the state taken beforehand and whether the
// file still exists decide the wording of the error.
int run_append(const PartialOptions& o) {
  ObjectFileHead piece = read_object_file_head(o.piece);
  if (!piece.checksum_ok) throw Failure(o.piece + ": object header checksum does not hold");
  std::optional<ordered_json> before;
  std::error_code ec;
  // A file no longer than a header holds no payload, so it is treated like a missing one: "before"
  // stays empty and the piece has to start at 0.
  if (fs::exists(fs_path(o.partial), ec) && fs::file_size(fs_path(o.partial), ec) > ZUL_OBJ_HEADER_SIZE) {
    // A piece must start at or before the end of what is stored. With 1000 bytes held, offset 1000
    // continues them, 800 overlaps and is left to the library, and 1200 would leave a gap and is
    // refused.
    ObjectFileHead stored = read_object_file_head(o.partial);
    before = partial_state(o.partial);
    // The library would refuse a gap too; saying so here names both sides.
    if (stored.header.payload_len < piece.header.piece_offset)
      throw Failure(o.piece + ": the piece starts at payload offset " + std::to_string(piece.header.piece_offset) + ", but " +
                    o.partial + " holds only " + std::to_string(stored.header.payload_len) + " bytes");
  } else if (piece.header.piece_offset != 0) {
    throw Failure(o.piece + ": the piece starts at payload offset " + std::to_string(piece.header.piece_offset) +
                  " and there is no partial-object file " + o.partial + " to add it to");
  }
  std::u16string piece16 = to_utf16(o.piece);
  std::u16string partial16 = to_utf16(o.partial);
  int complete = 0;
  int rc = ZUL_append_objdata_ff(piece16.c_str(), partial16.c_str(), 0, &complete);
  if (rc != 0) {
    std::string text = o.piece + ": not added to " + o.partial;
    // Uses the state from before the call, since the file may be gone by now. A file that was
    // there and has vanished was dropped by the library; one that was complete and is still there
    // was kept; in other cases the plain message stands alone.
    const bool was_complete = before && (*before)["complete"].get<bool>();
    if (before && !fs::exists(fs_path(o.partial), ec))
      text += ": the piece belongs to another object (payload CRC, flags or length differ); the partial-object file was dropped";
    else if (was_complete)
      text += ": " + o.partial + " is complete and is kept; the piece does not belong to it (payload CRC, flags or "
              "length differ) or could not be written";
    throw Failure(text);
  }
  // The library has changed the file, so its head is read anew rather than worked out from the
  // piece.
  std::optional<ordered_json> after = partial_state(o.partial);
  if (o.json) {
    ordered_json j = {{"piece", o.piece}, {"partial", o.partial}, {"piece_offset", piece.header.piece_offset},
                      {"complete", complete == 1}};
    // Missing from the output when this piece started the partial-object file.
    if (before) j["before"] = *before;
    if (after) j["after"] = *after;
    std::printf("%s\n", j.dump(2).c_str());
  } else {
    std::printf("added %s (from payload offset %u) to %s\n", o.piece.c_str(), piece.header.piece_offset, o.partial.c_str());
    if (before) std::printf("  before: %s\n", state_text(*before).c_str());
    if (after) std::printf("  now:    %s\n", state_text(*after).c_str());
    if (complete == 1) std::printf("  complete: unpack it with 'zul unpack %s OUT'\n", o.partial.c_str());
  }
  return kExitOk;
}

// zul partial piece OBJECT OFFSET PIECE: the rest of a whole object from a
// payload offset, what a service sends to a client that holds OFFSET bytes.
int run_piece(const PartialOptions& o) {
  ObjectFileHead head = read_object_file_head(o.object);
  if (!head.checksum_ok) throw Failure(o.object + ": object header checksum does not hold");
  // Offsets count from the start of the whole payload. A file that is itself a piece, or is
  // incomplete, could not supply everything from OFFSET to the end.
  if (!head.whole() || head.header.piece_offset != 0)
    throw Failure(o.object + ": not a whole object file, so it gives no pieces");
  // An offset equal to the length is allowed and gives a piece with no payload: for 1000 bytes,
  // 1000 passes and 1001 is refused. This also keeps the subtraction below from wrapping round.
  if (o.offset > head.header.payload_len)
    throw Failure(o.object + ": payload offset " + std::to_string(o.offset) + " is beyond its " +
                  std::to_string(head.header.payload_len) + " payload bytes");
  const std::u16string object16 = to_utf16(o.object), piece16 = to_utf16(o.piece);
  if (ZUL_make_piece_fnfn(library_text(object16), library_text(piece16), o.offset) != 0)
    throw Failure(o.piece + ": the piece could not be written");
  // For 1000 payload bytes and offset 600 this is 400. The text output then says "600 to 1000",
  // where the end is not included.
  const uint32_t rest = head.header.payload_len - o.offset;
  if (o.json)
    std::printf("%s\n", ordered_json({{"object", o.object}, {"piece", o.piece}, {"piece_offset", o.offset},
                                      {"payload_len", rest}, {"total_len", head.header.payload_len}})
                            .dump(2)
                            .c_str());
  else
    std::printf("%s: payload bytes %u to %u of %s (%u bytes)\n", o.piece.c_str(), o.offset, head.header.payload_len,
                o.object.c_str(), rest);
  return kExitOk;
}

}  // namespace

// Parsing only fills the options and stores in run what is to be executed; no command runs from
// here. The callbacks hold the shared pointer by value, so the options outlive this function,
// while run is held by reference and must still exist when the command line is parsed.
void add_partial(CLI::App& app, Runner& run) {
  auto o = std::make_shared<PartialOptions>();
  auto* partial = app.add_subcommand("partial", "Gather, look up and complete interrupted downloads");
  // Exactly one subcommand must be given, so one callback sets run.
  partial->require_subcommand(1);

  auto* gather = partial->add_subcommand("gather", "Gather interrupted downloads into partial-object files");
  gather->footer("Incomplete object files of the resumable types (DFSC, MOTB, MOTC, PICA) that match PATTERN are "
                 "added to their partial-object files in the same directory (--dir, as for resume) and deleted, one "
                 "at a time in name order, and each is reported as it was taken; other matches are "
                 "left alone.");
  gather->add_option("--dir", o->dir, "Directory searched (default: the current directory)")->type_name("DIR");
  gather->add_option("PATTERN", o->pattern, "File pattern, e.g. 'obj_*'")->required();
  gather->add_flag("--json", o->json, "Print machine-readable output");
  gather->callback([o, &run] { run = [o] { return run_gather(*o); }; });

  auto* resume = partial->add_subcommand("resume", "Tell how much of an object is stored (exit 1: none is)");
  auto* id = resume->add_option("IDENTITY", o->identity, "The object's 17-character identity (see 'zul inspect')");
  auto* from = resume->add_option("--from-object", o->from_object, "Take the identity from this object file's header")->type_name("FILE");
  id->excludes(from);
  from->excludes(id);
  resume->add_option("--dir", o->dir, "Directory of the partial-object files (default: the current directory)")
      ->type_name("DIR");
  resume->add_flag("--json", o->json, "Print machine-readable output");
  // One of the two sources is needed, but neither is required by itself, so this is checked after
  // parsing. Together with the mutual exclusion above, exactly one is left.
  resume->callback([o, &run, id, from] {
    if (id->count() == 0 && from->count() == 0) throw CLI::RequiredError("IDENTITY or --from-object");
    run = [o] { return run_resume(*o); };
  });

  auto* append = partial->add_subcommand("append", "Add a piece to a partial-object file");
  append->footer("A piece is an object file whose piece_offset says where its payload belongs; one that starts at "
                 "0 starts the partial-object file.");
  append->add_option("PIECE", o->piece, "Piece file")->required();
  append->add_option("PARTIAL", o->partial, "Partial-object file")->required();
  append->add_flag("--json", o->json, "Print machine-readable output");
  append->callback([o, &run] { run = [o] { return run_append(*o); }; });

  auto* piece = partial->add_subcommand("piece", "Make the piece that carries the rest of an object from an offset");
  piece->footer("The piece holds the payload of the whole object file OBJECT from OFFSET to its end, with "
                "piece_offset OFFSET: what 'zul partial append' adds to a partial-object file that holds OFFSET "
                "bytes, and what the service sends for a resume request.");
  piece->add_option("OBJECT", o->object, "Whole object file")->required();
  // Offset 0 is valid and gives a piece with the whole payload.
  piece->add_option("OFFSET", o->offset, "Payload offset the piece starts at")->required();
  piece->add_option("PIECE", o->piece, "Piece file to write (replaced)")->required();
  piece->add_flag("--json", o->json, "Print machine-readable output");
  piece->callback([o, &run] { run = [o] { return run_piece(*o); }; });
}

}  // namespace zul::tool
