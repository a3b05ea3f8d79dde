// zul: look inside objects, fetch from an update service, stand one up,
// resume interrupted downloads, and run the whole round trip as a demo.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "commands.h"
#include "common.h"

using namespace zul::tool;

namespace {

std::string chosen_command(const CLI::App& app) {
  std::string name = "zul";
  const CLI::App* at = &app;
  for (;;) {
    auto subs = at->get_subcommands();
    if (subs.empty()) break;
    at = subs.front();
    name += " " + at->get_name();
  }
  return name;
}

void print_error(const std::string& prefix, const std::string& text) {
  std::string line = prefix + ": " + text + "\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that goes away mid-write must give a write error, not end us.
  signal(SIGPIPE, SIG_IGN);

  CLI::App app{"zul: the ZUL update protocol from the command line", "zul"};
  app.require_subcommand(1);
  app.fallthrough(false);
  app.set_help_all_flag("--help-all", "Show the help of every subcommand");
  Runner run;
  add_inspect(app, run);
  add_pack(app, run);
  add_unpack(app, run);
  add_fetch(app, run);
  add_serve(app, run);
  add_partial(app, run);
  add_demo(app, run);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::string prefix = chosen_command(app);
    print_error(prefix, std::string(e.what()) + " (see '" + prefix + " --help')");
    return kExitUsage;
  }

  std::string prefix = chosen_command(app);
  set_program_prefix(prefix);
  if (!run) {
    print_error(prefix, "no command given (see '" + prefix + " --help')");
    return kExitUsage;
  }
  try {
    return run();
  } catch (const UsageError& e) {
    print_error(prefix, std::string(e.what()) + " (see '" + prefix + " --help')");
    return kExitUsage;
  } catch (const Failure& e) {
    print_error(prefix, e.what());
    return kExitFailure;
  } catch (const std::bad_alloc&) {
    print_error(prefix, "out of memory");
    return kExitFailure;
  } catch (const std::exception& e) {
    print_error(prefix, e.what());
    return kExitFailure;
  }
}
