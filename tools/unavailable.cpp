// zul serve and zul demo where the reference service is not built
// (Windows): the command says so rather than calling the word unknown.
#include <CLI/CLI.hpp>

#include "commands.h"
#include "common.h"

namespace zul::tool {

namespace {
void add_unavailable(CLI::App& app, Runner& run, const char* name, const char* what) {
  auto* sub = app.add_subcommand(name, std::string(what) + " (not in this build)");
  sub->allow_extras();
  sub->footer("The reference service is built for Linux only; this build of zul has neither serve nor demo.");
  sub->callback([&run] {
    run = []() -> int { throw Failure("the reference service is not part of this build (it runs on Linux)"); };
  });
}
}  // namespace

void add_serve(CLI::App& app, Runner& run) {
  add_unavailable(app, run, "serve", "Run a reference update service for the objects in a directory");
}

void add_demo(CLI::App& app, Runner& run) {
  add_unavailable(app, run, "demo", "Run the whole round trip on sample objects");
}

}  // namespace zul::tool
