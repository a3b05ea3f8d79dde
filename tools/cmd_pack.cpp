// zul pack --type T IN OUT: a plain file packed into an object file the way
// the sending side packs attached content.

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "container/object_types.h"
#include "common.h"
#include "feedback.h"
#include "object_file.h"
#include "progress.h"

namespace zul::tool {

namespace {

// Packs a regular file into an object file by streaming it through ZUL_pack_obj_ff, then reports
// the lengths and checksum from the header that call filled in. add_pack checks the type and text
// lengths while parsing and stores run_pack for the caller to start. run_pack opens the input,
// writes to a PendingFile and commits it only after packing succeeded, so failures are thrown
// before the commit. The report moves to standard error when the object itself goes to standard
// output.
struct PackOptions {
  std::string type;
  std::string description;
  std::string version;
  std::string in;
  std::string out;
  bool json = false;
  bool no_clobber = false;
};

int run_pack(const PackOptions& o) {
  // Done before the bar is created, so that JSON runs show no progress.
  if (o.json) ProgressBar::disable();
  // The file is opened by path(), while messages use name().
  InputFile in(o.in);
  platform::Fd input(open_for_reading(in.path()));
  if (!input.valid()) throw Failure(in.name() + ": " + errno_text(errno));
  if (platform::FileKind kind = platform::kind_of(input.get()); kind != platform::FileKind::kRegular)
    throw Failure(in.name() + ": " + not_regular_text(kind));
  const int64_t in_size = platform::size_of(input.get());
  // An empty string counts as not given, so an explicit empty description also gets the type's own
  // text. The version works the same way.
  std::string description = o.description.empty() ? ZUL_get_object_desc(o.type.c_str()) : o.description;
  std::string version = o.version.empty() ? object_version_text() : o.version;
  // Starts zeroed and is filled by the packing call; the report below reads it back.
  ZUL_obj_header h{};
  uint32_t content_len = 0;
  // The content streams from file to file: memory stays the same whatever
  // its size.
  PendingFile output(o.out, o.no_clobber);
  {
    // A negative size is passed to the bar as 0 and does not stop the packing. The inner block
    // ends the bar's life before the commit and the report.
    ProgressBar bar("packing", in.name(), o.type, in_size < 0 ? 0 : uint64_t(in_size));
    if (ZUL_pack_obj_ff(input.get(), output.fd(), o.type.c_str(), description.c_str(), version.c_str(), &h,
                        &content_len, &ProgressBar::callback) != 0) {
      // Zeroed so that the test below sees an empty string when no reason is written, and the
      // message then ends without a colon.
      char reason[128] = {};
      ZUL_last_error(reason, sizeof reason);
      throw Failure(in.name() + ": packing failed" + (reason[0] ? std::string(": ") + reason : std::string()));
    }
    bar.finish();
  }
  // Must come after the packing check, since the throw above is what keeps a failed run from
  // committing OUT.
  output.commit();
  // The length on disk is header plus padded payload: a payload_len of 1040 gives 1168 bytes.
  // Widening first keeps a payload near the 32-bit limit from wrapping.
  const uint64_t object_len = uint64_t(ZUL_OBJ_HEADER_SIZE) + h.payload_len;
  // With the object on standard output, the report goes to standard error.
  FILE* report = o.out == "-" ? stderr : stdout;
  // Quiet drops the report only when it would go to standard error; on standard output it is still
  // printed, and the same holds for JSON.
  if (report == stderr && feedback().quiet) return kExitOk;
  if (o.json) {
    // Description and version are taken from the finished header, so the report shows what was
    // stored, defaults included. content_len is the plain size and payload_len the size after
    // padding.
    nlohmann::ordered_json j = {{"in", o.in},
                                {"out", o.out},
                                {"type", o.type},
                                {"description", field_text(h.description, 20)},
                                {"version", field_text(h.version, 20)},
                                {"content_len", content_len},
                                {"payload_len", h.payload_len},
                                {"object_len", object_len},
                                {"payload_crc", h.payload_crc}};
    std::fprintf(report, "%s\n", j.dump(2).c_str());
  } else {
    std::fprintf(report, "%s: %s object \"%s\", %u content bytes, %llu bytes in %s\n", in.name().c_str(),
                 o.type.c_str(), printable(field_text(h.description, 20)).c_str(), content_len,
                 (unsigned long long)object_len, o.out.c_str());
  }
  return kExitOk;
}

}  // namespace

void add_pack(CLI::App& app, Runner& run) {
  // Shared with the callback, because the options are filled in during parsing, after this
  // function has returned.
  auto o = std::make_shared<PackOptions>();
  auto* sub = app.add_subcommand("pack", "Pack a plain file into an object file");
  std::string footer =
      "The content is enciphered and padded as the sending side packs attached content; the header "
      "carries the type, description, version and the CRC-32 of the content.\n\nType codes:\n";
  // The help list is built from the type table, so a new entry shows up without a change here.
  for (const auto& t : kObjectTypes) footer += std::string("  ") + t.code + "  " + t.description + "\n";
  sub->footer(footer);
  // A CLI11 validator accepts by returning an empty string; other text becomes the error. An
  // unknown type thus fails in parsing, before a file is opened.
  sub->add_option("--type,-t", o->type, "Object type code, one of the type table (e.g. DFSA)")
      ->required()
      ->check(CLI::Validator(
          [](std::string& t) { return is_known_type(t) ? std::string() : "'" + t + "' is not a type code of the type table"; },
          "TYPE"));
  // The limit is the width of the 20-byte header field and counts bytes, so a two-byte UTF-8
  // letter uses two of them.
  sub->add_option("--description,-d", o->description, "Description text (default: the type's description)")
      ->check(CLI::Validator([](std::string& t) { return t.size() <= 20 ? std::string() : "at most 20 characters"; }, "TEXT"));
  sub->add_option("--version", o->version,
                  "Version text (default: ten '0' and the UTC time as YYMMDDhhmm)")
      ->check(CLI::Validator([](std::string& t) { return t.size() <= 20 ? std::string() : "at most 20 characters"; }, "TEXT"));
  sub->add_option("IN", o->in, "Plain input file ('-': standard input)")->required();
  sub->add_option("OUT", o->out, "Object file to write ('-': standard output)")->required();
  sub->add_flag("--no-clobber,-n", o->no_clobber, "Refuse to replace an existing OUT");
  sub->add_flag("--json", o->json, "Print machine-readable output");
  // Only stores the work; nothing is packed until the caller invokes run.
  sub->callback([o, &run] { run = [o] { return run_pack(*o); }; });
}

}  // namespace zul::tool
