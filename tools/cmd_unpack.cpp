// zul unpack IN OUT: an object file (or a complete partial-object file)
// back to its content.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "common.h"
#include "feedback.h"
#include "object_file.h"
#include "progress.h"

namespace zul::tool {

namespace {

// In both paths "-" stands for a standard stream: input for in, output for out.
struct UnpackOptions {
  std::string in;
  std::string out;
  bool json = false;
  bool no_clobber = false;
};

// A package holds objects, it is none: say so instead of a checksum error.
void reject_package(const InputFile& in) {
  // path() is what gets opened and name() is what the user is shown. Standard input has no name to
  // repeat in a command, so the suggested one says FILE in its place.
  if (package_start(in.path()))
    throw Failure(in.name() + ": a package (a saved response or request), not an object file; "
                  "'zul extract " + (in.name() == "standard input" ? std::string("FILE") : in.name()) +
                  " DIR' writes its objects as object files");
}

int run_unpack(const UnpackOptions& o) {
  // Must come before the bar is created below, so that no progress display mixes with
  // machine-readable output.
  if (o.json) ProgressBar::disable();
  InputFile in(o.in);
  // Comes before OUT is touched, so a package leaves it as it was.
  reject_package(in);
  uint64_t size;
  {
    // The probe only supplies the type and size for the bar. If it finds no sound object the bar
    // starts with neither, and the error is left to unpack_object_file(), which does the real
    // check.
    const std::optional<ObjectFileHead> sound = probe_object_file(in.path());
    ProgressBar bar("unpacking", in.name(), sound ? field_text(sound->header.type, 4) : "",
                    sound ? sound->file_size : 0);
    size = unpack_object_file(in.path(), o.out, &ProgressBar::callback, o.no_clobber, in.name());
    // Reached only on success. The block then ends the bar's life before the report is printed.
    bar.finish();
  }
  // Read after unpacking has succeeded, for the type shown in the report.
  ObjectFileHead head = read_object_file_head(in.path());
  std::string type = field_text(head.header.type, 4);
  // With the content on standard output, the report goes to standard error.
  FILE* report = o.out == "-" ? stderr : stdout;
  // Quiet silences the report only when it goes to standard error; on standard output it is the
  // command's result and is still printed.
  if (report == stderr && feedback().quiet) return kExitOk;
  if (o.json) {
    // The paths appear as they were typed, so standard input is "-" here, while the text form
    // below uses its readable name.
    nlohmann::ordered_json j = {{"in", o.in}, {"out", o.out}, {"type", type}, {"content_len", size}};
    std::fprintf(report, "%s\n", j.dump(2).c_str());
  } else {
    std::fprintf(report, "%s: %s object, %llu content bytes written to %s\n", in.name().c_str(),
                 printable(type).c_str(), (unsigned long long)size, o.out.c_str());
  }
  return kExitOk;
}

}  // namespace

// As with the other commands, parsing just fills the shared options and stores the call in run;
// unpacking starts when run is invoked.
void add_unpack(CLI::App& app, Runner& run) {
  auto o = std::make_shared<UnpackOptions>();
  auto* sub = app.add_subcommand("unpack", "Unpack an object file (or a complete partial-object file)");
  sub->footer("OUT gets only content that has been checked against the header's CRC-32: a regular file is replaced "
              "by a rename once the whole content is in (a symbolic link is followed to its file); a FIFO, a "
              "character device or standard output ('-') receives the content after the check. A package (a "
              "saved response) is refused with a pointer to 'zul extract'. On failure OUT is left as it was.");
  sub->add_option("IN", o->in, "Object file ('-': standard input)")->required();
  sub->add_option("OUT", o->out, "Content file to write ('-': standard output)")->required();
  sub->add_flag("--no-clobber,-n", o->no_clobber, "Refuse to replace an existing OUT");
  sub->add_flag("--json", o->json, "Print machine-readable output");
  sub->callback([o, &run] { run = [o] { return run_unpack(*o); }; });
}

}  // namespace zul::tool
