// zul demo where it is not built (Windows): the command says so rather
// than calling the word unknown.
#include <CLI/CLI.hpp>

#include "commands.h"
#include "common.h"

namespace zul::tool {

void add_demo(CLI::App& app, Runner& run) {
  auto* sub = app.add_subcommand("demo", "Run the whole round trip on sample objects (not in this build)");
  sub->allow_extras();
  sub->footer("The demo starts Linux peers of its own; this build of zul has no demo.");
  sub->callback([&run] {
    run = []() -> int { throw Failure("the demo is not part of this build (it runs on Linux)"); };
  });
}

}  // namespace zul::tool
