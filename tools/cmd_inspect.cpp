// zul inspect FILE...: the headers of object files, partial-object files
// and captured packages, field by field, with their checksums.

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "capture.h"
#include "commands.h"
#include "common.h"
#include "object_file.h"

using nlohmann::ordered_json;

namespace zul::tool {

namespace {

// Builds one JSON report per file and derives the text form from it, so both outputs show the same
// values. run_inspect calls inspect_file for each path, which skips a leading HTTP head and hands
// over to inspect_package or inspect_object. Those two fill the report and a shared list of
// problems, reading small header blocks through FileReader rather than whole payloads. print_text
// then reads the report back by key, so a renamed key has to change on both sides. Problems go to
// standard error and make the exit code a failure, while the report itself goes to standard
// output.
struct InspectOptions {
  std::vector<std::string> files;
  bool json = false;
};

// Positional reads over an open file; short reads at the end are normal.
class FileReader {
 public:
  // Opening can succeed on something that has no usable bytes, so the kind and size are checked
  // here too. Every failure is thrown as a Failure carrying the path, which run_inspect turns into
  // one error line before going on to the next file.
  explicit FileReader(const std::string& path) : path_(path) {
    fd_.reset(open_for_reading(path));
    if (!fd_.valid()) throw Failure(path + ": " + errno_text(errno));
    platform::FileKind kind = platform::kind_of(fd_.get());
    int64_t size = platform::size_of(fd_.get());
    std::string why = kind == platform::FileKind::kMissing || size < 0 ? errno_text(errno)
                      : kind == platform::FileKind::kDirectory         ? "is a directory"
                                                                       : "";
    if (!why.empty()) throw Failure(path + ": " + why);
    // The size is taken once, at opening. The cast needs the negative case to have been thrown out
    // above.
    size_ = uint64_t(size);
  }
  uint64_t size() const { return size_; }
  // Up to N bytes from OFFSET.
  std::vector<uint8_t> read(uint64_t offset, size_t n) const {
    // The whole buffer is allocated before reading, so N should be a small fixed size and not a
    // length taken from a file header.
    std::vector<uint8_t> out(n);
    // Each read seeks first, so calls do not depend on their order even though they share one
    // descriptor position.
    if (platform::seek(fd_.get(), off_t(offset), SEEK_SET) < 0) throw Failure(path_ + ": " + errno_text(errno));
    ssize_t got = platform::read_full(fd_.get(), out.data(), n);
    if (got < 0) throw Failure(path_ + ": " + errno_text(errno));
    // The vector shrinks to what was read, and callers detect a cut by comparing its size: asking
    // for 128 bytes with 40 left gives a vector of 40.
    out.resize(size_t(got));
    return out;
  }

 private:
  std::string path_;
  platform::Fd fd_;
  uint64_t size_ = 0;
};

std::string hex32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

// A failed checksum is only recorded here as checksum_ok; inspect_package repeats the test to add
// the problem.
ordered_json package_header_json(const ZUL_package_header& h) {
  ordered_json j;
  j["magic"] = field_text(h.magic, 4);
  j["version"] = field_text(h.version, 8);
  j["object_count"] = h.object_count;
  j["package_len"] = h.package_len;
  j["header_len"] = h.header_len;
  j["created"] = field_text(h.created, 12);
  j["reserved"] = hex_bytes(h.reserved, sizeof h.reserved);
  j["header_crc"] = h.header_crc;
  j["checksum_ok"] = ZUL_verify_package_hdr(&h) == 0;
  return j;
}

ordered_json object_header_json(const ZUL_obj_header& h) {
  ordered_json j;
  std::string type = field_text(h.type, 4);
  j["type"] = type;
  // The type field is four bytes without a terminating NUL, so a string of exactly four is built
  // before c_str() is taken. The lookups use these raw bytes, not the display text from
  // field_text.
  j["type_description"] = ZUL_get_object_desc(std::string(h.type, 4).c_str());
  j["type_known"] = is_known_type(std::string(h.type, 4));
  j["description"] = field_text(h.description, 20);
  j["version"] = field_text(h.version, 20);
  j["flags"] = h.flags;
  j["flags_text"] = flags_text(h.flags);
  j["payload_len"] = h.payload_len;
  j["header_len"] = h.header_len;
  j["package_version"] = field_text(h.package_version, 8);
  j["piece_offset"] = h.piece_offset;
  j["version_number"] = h.version_number;
  j["total_len"] = h.total_len;
  j["payload_crc"] = h.payload_crc;
  j["header_crc"] = h.header_crc;
  // Stored next to the value found in the header so that the text report can show both when they
  // differ.
  j["header_crc_expected"] = ZUL_calculate_obj_head_chksum(&h);
  j["checksum_ok"] = ZUL_verify_object_hdr(&h) == 0;
  // The keys are strings that the text report prints after an @ sign; the values are hex.
  ordered_json reserved;
  reserved["64"] = hex_bytes(h.reserved1, sizeof h.reserved1);
  reserved["76"] = hex_bytes(h.reserved2, sizeof h.reserved2);
  reserved["108"] = hex_bytes(h.reserved3, sizeof h.reserved3);
  reserved["116"] = hex_bytes(h.reserved4, sizeof h.reserved4);
  j["reserved"] = reserved;
  // Identity, major and minor are worked out from the header by object_versions and are not fields
  // of their own.
  ObjectVersions v = object_versions(h);
  j["identity"] = v.identity;
  j["major"] = v.major;
  j["minor"] = v.minor;
  return j;
}

// A whole of zero counts as 100 percent, which avoids dividing by zero. Otherwise 300 of 1200
// gives 25.0.
double percent(uint64_t part, uint64_t whole) {
  return whole == 0 ? 100.0 : double(part) * 100.0 / double(whole);
}

// The package that starts at START of FILE: its header, then every object
// header in order, walked up to a cut or a header that cannot be trusted.
void inspect_package(const FileReader& file, uint64_t start, ordered_json& j, ordered_json& problems) {
  // Set before anything is read, so a package cut inside its own header still has a kind. Such a
  // report has no package_header and no objects key, and print_text tests for that.
  j["kind"] = "package";
  std::vector<uint8_t> hb = file.read(start, ZUL_PACKAGE_HEADER_SIZE);
  if (hb.size() < ZUL_PACKAGE_HEADER_SIZE) {
    problems.push_back("truncated in the package header (" + std::to_string(hb.size()) + " of 64 bytes)");
    return;
  }
  ZUL_package_header ph = decode_package_header(hb.data());
  j["package_header"] = package_header_json(ph);
  // A bad package checksum does not end the walk. The object count may then be wrong, but the loop
  // still stops at the first short read or failing object header.
  if (ZUL_verify_package_hdr(&ph) != 0) problems.push_back("package header checksum does not hold");
  ordered_json objects = ordered_json::array();
  // Offsets count from the start of the file, not of the package. With a 200-byte HTTP head the
  // first object header is at 264, and if its payload is 1000 bytes the next one is at 264 + 128 +
  // 1000 = 1392.
  uint64_t at = start + ZUL_PACKAGE_HEADER_SIZE;
  uint64_t announced = ph.object_count;
  uint64_t sum = 0;
  bool cut = false;
  for (uint64_t i = 0; i < announced; ++i) {
    std::vector<uint8_t> ob = file.read(at, ZUL_OBJ_HEADER_SIZE);
    if (ob.size() < ZUL_OBJ_HEADER_SIZE) {
      problems.push_back("truncated in the header of object " + std::to_string(i) + " (" + std::to_string(ob.size()) +
                         " of 128 bytes); " + std::to_string(i) + " of " + std::to_string(announced) +
                         " objects present");
      cut = true;
      break;
    }
    ZUL_obj_header oh = decode_object_header(ob.data());
    ordered_json oj;
    oj["index"] = i;
    oj["offset"] = at;
    oj["header"] = object_header_json(oh);
    uint64_t payload_at = at + ZUL_OBJ_HEADER_SIZE;
    // The subtraction is unsigned, so it is done only when the file reaches past the payload
    // start; otherwise nothing is present. With 1000 bytes in the file, a payload at 900 and a
    // length of 400, 100 bytes are present.
    uint64_t present = file.size() > payload_at ? std::min<uint64_t>(file.size() - payload_at, oh.payload_len) : 0;
    oj["payload_present"] = present;
    // Added before the checks below, so the object that stops the walk still appears in the report
    // with its header.
    objects.push_back(oj);
    if (ZUL_verify_object_hdr(&oh) != 0) {
      problems.push_back("object " + std::to_string(i) +
                         ": header checksum does not hold; its length cannot be trusted, walk stopped");
      cut = true;
      break;
    }
    // Each object counts with its header: payloads of 1000 and 500 bytes make 1128 + 628 = 1756,
    // the figure package_len has to match. The 64-bit sum does not wrap where 32 bits could.
    sum += ZUL_OBJ_HEADER_SIZE + uint64_t(oh.payload_len);
    if (present < oh.payload_len) {
      problems.push_back("truncated in the payload of object " + std::to_string(i) + " (" + std::to_string(present) +
                         " of " + std::to_string(oh.payload_len) + " bytes); " + std::to_string(i) + " of " +
                         std::to_string(announced) + " objects whole");
      cut = true;
      break;
    }
    // Reached only when the header checksum held and the payload is all there, so the next read
    // starts at a real object boundary or at the end of the objects.
    at = payload_at + oh.payload_len;
  }
  j["objects"] = objects;
  // Complete means that every announced object was walked; it says nothing about the package
  // checksum or package_len.
  j["complete"] = !cut;
  // After a cut the sum and position cover only some of the objects, so comparing them would add
  // misleading findings.
  if (!cut) {
    if (sum != ph.package_len)
      problems.push_back("package_len says " + std::to_string(ph.package_len) + " bytes, the objects hold " +
                         std::to_string(sum));
    // Bytes after the last object are reported but are not a problem here, unlike in
    // inspect_object.
    if (at < file.size()) j["trailing_bytes"] = file.size() - at;
  }
}

// An object file, a piece or a partial-object file: its header, how much
// of its payload is there, and what keeps it from being unpacked whole.
// The size checks are those of zul unpack, so that both agree.
void inspect_object(const FileReader& file, ordered_json& j, ordered_json& problems) {
  std::vector<uint8_t> ob = file.read(0, ZUL_OBJ_HEADER_SIZE);
  if (ob.size() < ZUL_OBJ_HEADER_SIZE) {
    j["kind"] = "unknown";
    problems.push_back("too short for an object header (" + std::to_string(ob.size()) + " of 128 bytes)");
    return;
  }
  ZUL_obj_header oh = decode_object_header(ob.data());
  // The order matters: a nonzero total_len makes it a partial-object file even when piece_offset
  // is set as well.
  j["kind"] = oh.total_len != 0 ? "partial-object" : oh.piece_offset != 0 ? "piece" : "object";
  j["header"] = object_header_json(oh);
  // The fields are still reported after a failed checksum, so the lengths used below may be wrong
  // in that case.
  if (ZUL_verify_object_hdr(&oh) != 0) problems.push_back("object header checksum does not hold");
  // Cannot wrap, because a file shorter than the header has already returned.
  uint64_t present_in_file = file.size() - ZUL_OBJ_HEADER_SIZE;
  uint64_t expected = oh.payload_len;
  // Capped at the header's count, so stray bytes are not counted as payload; they get their own
  // key and a problem.
  j["payload_present"] = std::min(present_in_file, expected);
  j["whole"] = present_in_file >= expected;
  if (present_in_file > expected) {
    j["trailing_bytes"] = present_in_file - expected;
    problems.push_back(std::to_string(present_in_file - expected) + " stray bytes after the payload");
  }
  // In a partial-object file payload_len is how much has been gathered and total_len is the full
  // size, so 300 of 1200 is 25 percent. Being incomplete is its normal state and no problem by
  // itself; only a file shorter than its own payload_len is. The return skips the wording and the
  // partial name meant for plain objects.
  if (oh.total_len != 0) {
    j["partial"] = {{"present", oh.payload_len},
                    {"total", oh.total_len},
                    {"percent", percent(oh.payload_len, oh.total_len)},
                    {"complete", oh.payload_len == oh.total_len}};
    if (present_in_file < expected) problems.push_back("the file holds fewer payload bytes than its header counts");
    return;
  }
  if (present_in_file < expected)
    problems.push_back("object file is truncated (" + std::to_string(present_in_file) + " of " +
                       std::to_string(expected) + " payload bytes)");
  // The view is given its length of four because the type has no terminating NUL.
  if (is_resumable_type(std::string_view(oh.type, 4))) {
    // The name an interrupted download of this resumable object is gathered under.
    if (const auto name = partial_file_name(oh)) j["partial_file_name"] = *name;
  }
}

// One file: what it is, its headers, and the problems found.
ordered_json inspect_file(const std::string& path) {
  FileReader file(path);
  ordered_json j;
  j["file"] = path;
  j["size"] = file.size();
  ordered_json problems = ordered_json::array();
  // Only the first 64 KiB are searched for the end of an HTTP head. The result is zero without a
  // head and SIZE_MAX for one whose end was not found, so both values must be ruled out before it
  // is used as a length.
  std::vector<uint8_t> lead = file.read(0, 65536);
  size_t head = http_head_length(lead);
  if (head > 0 && head != SIZE_MAX) {
    std::string text(lead.begin(), lead.begin() + long(head));
    // Without a CRLF, find returns npos and substr keeps the whole head.
    j["http_head"] = {{"length", head}, {"first_line", text.substr(0, text.find("\r\n"))}};
  }
  // SIZE_MAX is no usable offset, so that case reads from 0 and the bytes are ignored.
  std::vector<uint8_t> magic = file.read(head == SIZE_MAX ? 0 : head, 4);
  if (head == SIZE_MAX) {
    j["kind"] = "unknown";
    problems.push_back("an HTTP head that never ends");
  } else if (magic.size() == 4 && std::memcmp(magic.data(), "RZMQ", 4) == 0) {
    // The head length is also the package start, zero for a bare package.
    inspect_package(file, head, j, problems);
  } else if (head != 0) {
    j["kind"] = "unknown";
    problems.push_back("no package after the HTTP head");
  } else {
    // Object files are accepted only at offset 0; after an HTTP head nothing but a package is
    // looked for.
    inspect_object(file, j, problems);
  }
  // The list is copied into the report, so this has to come after the inspection has added its
  // findings.
  j["problems"] = problems;
  return j;
}

std::string quoted(const ordered_json& v) { return "\"" + printable(v.get<std::string>()) + "\""; }

// Works from the JSON header for objects in packages as well as object files, with only the indent
// differing. The get calls throw if a key holds another type, so object_header_json must keep its
// types.
void print_object_header(const ordered_json& h, const std::string& indent) {
  auto line = [&](const char* name, const std::string& value) {
    std::printf("%s%-16s %s\n", indent.c_str(), name, value.c_str());
  };
  line("type", quoted(h["type"]) + " (" + h["type_description"].get<std::string>() +
                   (h["type_known"].get<bool>() ? "" : ", not in the type table") + ")");
  line("description", quoted(h["description"]));
  line("version", quoted(h["version"]));
  line("flags", hex32(h["flags"].get<uint32_t>()) + " (" + h["flags_text"].get<std::string>() + ")");
  line("payload_len", std::to_string(h["payload_len"].get<uint32_t>()));
  line("header_len", std::to_string(h["header_len"].get<uint32_t>()));
  line("package_version", quoted(h["package_version"]));
  line("piece_offset", std::to_string(h["piece_offset"].get<uint32_t>()));
  line("version_number", hex32(h["version_number"].get<uint32_t>()));
  line("total_len", std::to_string(h["total_len"].get<uint32_t>()));
  line("payload_crc", hex32(h["payload_crc"].get<uint32_t>()));
  std::string crc = hex32(h["header_crc"].get<uint32_t>());
  if (h["checksum_ok"].get<bool>())
    crc += " (holds)";
  else
    crc += " (DOES NOT HOLD: expected " + hex32(h["header_crc_expected"].get<uint32_t>()) + ")";
  line("header_crc", crc);
  std::string reserved;
  // The values are hex text, so a field of zero bytes consists only of '0' digits and is left out.
  // A value of 00010000 under key 64 prints as @64=00010000.
  for (const auto& [offset, bytes] : h["reserved"].items()) {
    std::string text = bytes.get<std::string>();
    if (text.find_first_not_of('0') != std::string::npos) reserved += "@" + offset + "=" + text + " ";
  }
  line("reserved", reserved.empty() ? "all zero" : reserved);
  std::string identity = h["identity"].get<std::string>();
  line("identity", identity.empty() ? "(empty: package_version starts with NUL)" : printable(identity));
  line("versions", "major " + std::to_string(h["major"].get<int>()) + ", minor " +
                       std::to_string(h["minor"].get<int>()));
}

void print_text(const ordered_json& j) {
  std::string file = j["file"].get<std::string>();
  std::string kind = j["kind"].get<std::string>();
  uint64_t size = j["size"].get<uint64_t>();
  // The lookup below uses at(), which throws for an unlisted kind, so a new kind set by the
  // inspect functions needs an entry here.
  static const std::map<std::string, std::string> kNames = {{"package", "package"},
                                                            {"object", "object file"},
                                                            {"piece", "object file (a piece)"},
                                                            {"partial-object", "partial-object file"},
                                                            {"unknown", "not recognised"}};
  std::printf("%s: %s, %llu bytes\n", file.c_str(), kNames.at(kind).c_str(), (unsigned long long)size);
  if (j.contains("http_head"))
    std::printf("  after an HTTP head of %llu bytes: %s\n",
                (unsigned long long)j["http_head"]["length"].get<uint64_t>(),
                printable(j["http_head"]["first_line"].get<std::string>()).c_str());
  // The second test covers a package cut in its own header, where only the problem line is left to
  // print.
  if (kind == "package" && j.contains("package_header")) {
    const auto& p = j["package_header"];
    std::printf("  package header\n");
    auto line = [](const char* name, const std::string& value) {
      std::printf("    %-16s %s\n", name, value.c_str());
    };
    line("magic", quoted(p["magic"]));
    line("version", quoted(p["version"]));
    line("object_count", std::to_string(p["object_count"].get<uint32_t>()));
    line("package_len", std::to_string(p["package_len"].get<uint32_t>()));
    line("header_len", std::to_string(p["header_len"].get<uint32_t>()));
    line("created", quoted(p["created"]));
    std::string reserved = p["reserved"].get<std::string>();
    line("reserved", reserved.find_first_not_of('0') == std::string::npos ? "all zero" : reserved);
    line("header_crc", hex32(p["header_crc"].get<uint32_t>()) +
                           (p["checksum_ok"].get<bool>() ? " (holds)" : " (DOES NOT HOLD)"));
    for (const auto& o : j["objects"]) {
      uint64_t present = o["payload_present"].get<uint64_t>();
      uint32_t len = o["header"]["payload_len"].get<uint32_t>();
      std::printf("  object %llu at offset %llu, payload %llu of %u bytes present\n",
                  (unsigned long long)o["index"].get<uint64_t>(),
                  (unsigned long long)o["offset"].get<uint64_t>(), (unsigned long long)present, len);
      print_object_header(o["header"], "    ");
    }
  } else if (j.contains("header")) {
    print_object_header(j["header"], "  ");
    uint64_t present = j["payload_present"].get<uint64_t>();
    uint32_t len = j["header"]["payload_len"].get<uint32_t>();
    if (j.contains("partial")) {
      const auto& part = j["partial"];
      std::printf("  %-16s %u of %u payload bytes (%.1f%%)%s\n", "present",
                  part["present"].get<uint32_t>(), part["total"].get<uint32_t>(),
                  part["percent"].get<double>(),
                  part["complete"].get<bool>() ? ", complete: unpack it" : ", resume from there");
    } else {
      std::printf("  %-16s %llu of %u payload bytes%s\n", "in file", (unsigned long long)present, len,
                  j["whole"].get<bool>() ? "" : " (incomplete: an interrupted download)");
      // The key exists only for resumable types for which partial_file_name gave a name.
      if (j.contains("partial_file_name"))
        std::printf("  %-16s %s\n", "partial name", printable(j["partial_file_name"].get<std::string>()).c_str());
    }
  }
  if (j.contains("trailing_bytes"))
    std::printf("  %llu bytes follow the last payload byte\n",
                (unsigned long long)j["trailing_bytes"].get<uint64_t>());
  // run_inspect sends the same problems to standard error; they are repeated here so that a saved
  // report is complete.
  for (const auto& p : j["problems"]) std::printf("  problem: %s\n", p.get<std::string>().c_str());
}

int run_inspect(const InspectOptions& o) {
  bool all_ok = true;
  ordered_json all = ordered_json::array();
  bool first = true;
  for (const auto& path : o.files) {
    ordered_json j;
    try {
      j = inspect_file(path);
    } catch (const Failure& e) {
      std::fprintf(stderr, "%s: %s\n", program_prefix().c_str(), e.what());
      all_ok = false;
      if (o.json) all.push_back({{"file", path}, {"error", e.what()}});
      // An unreadable file does not stop the others; with --json it keeps a place in the array as
      // an entry with file and error.
      continue;
    }
    // Problems reach standard error with --json too, which keeps standard output parseable.
    for (const auto& p : j["problems"]) {
      std::fprintf(stderr, "%s: %s: %s\n", program_prefix().c_str(), path.c_str(), p.get<std::string>().c_str());
      all_ok = false;
    }
    if (o.json) {
      all.push_back(j);
    } else {
      // The blank line separates reports. The flag changes only after a report is printed, so a
      // failed first file leaves no blank line at the top.
      if (!first) std::printf("\n");
      print_text(j);
      first = false;
    }
  }
  // The output is an array even for a single file and is printed once, after the last file.
  if (o.json) std::printf("%s\n", all.dump(2).c_str());
  std::fflush(stdout);
  return all_ok ? kExitOk : kExitFailure;
}

}  // namespace

void add_inspect(CLI::App& app, Runner& run) {
  // The options are shared because CLI11 writes into them during parsing, after this function has
  // returned. Both lambdas hold a copy of the pointer.
  auto o = std::make_shared<InspectOptions>();
  auto* sub = app.add_subcommand("inspect", "Show the headers of object files, partial-object files and packages");
  sub->footer(
      "Every field of the 64- and 128-byte headers, whether each checksum holds, the type description, identity "
      "and versions, and for a partial-object file how much of the object is present. A package capture may "
      "begin with an HTTP head. Exits 1 when a file cannot be read or a problem (a checksum that does not hold, "
      "a truncation) is found; the report is printed all the same.");
  sub->add_option("FILE", o->files, "Files to inspect")->required();
  sub->add_flag("--json", o->json, "Print machine-readable output");
  // Parsing only stores the work in run, and the caller starts it later. Run is captured by
  // reference and must still exist when the callback fires.
  sub->callback([o, &run] { run = [o] { return run_inspect(*o); }; });
}

}  // namespace zul::tool
