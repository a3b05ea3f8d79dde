// zul unpack IN OUT: an object file (or a complete partial-object file)
// back to its content.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "common.h"
#include "object_file.h"
#include "progress.h"

namespace zul::tool {

namespace {

struct UnpackOptions {
  std::string in;
  std::string out;
  bool json = false;
};

int run_unpack(const UnpackOptions& o) {
  if (o.json) ProgressBar::disable();
  uint64_t size;
  {
    ProgressBar bar("unpacking " + o.in);
    size = unpack_object_file(o.in, o.out, &ProgressBar::callback);
  }
  ObjectFileHead head = read_object_file_head(o.in);
  std::string type = field_text(head.header.type, 4);
  if (o.json) {
    nlohmann::ordered_json j = {{"in", o.in}, {"out", o.out}, {"type", type}, {"content_len", size}};
    std::printf("%s\n", j.dump(2).c_str());
  } else {
    std::printf("%s: %s object, %llu content bytes written to %s\n", o.in.c_str(), printable(type).c_str(),
                (unsigned long long)size, o.out.c_str());
  }
  return kExitOk;
}

}  // namespace

void add_unpack(CLI::App& app, Runner& run) {
  auto o = std::make_shared<UnpackOptions>();
  auto* sub = app.add_subcommand("unpack", "Unpack an object file (or a complete partial-object file)");
  sub->footer("OUT is replaced only when the whole content has been checked against the header's CRC-32; "
              "on failure it is left as it was.");
  sub->add_option("IN", o->in, "Object file")->required();
  sub->add_option("OUT", o->out, "Content file to write")->required();
  sub->add_flag("--json", o->json, "Print machine-readable output");
  sub->callback([o, &run] { run = [o] { return run_unpack(*o); }; });
}

}  // namespace zul::tool
