// zul: look inside objects, fetch from an update service, stand one up,
// resume interrupted downloads, and run the whole round trip as a demo.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include "commands.h"
#include "common.h"
#include "completion.h"
#include "feedback.h"
#include "platform/platform.h"

#include <zul.h>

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

// The command's version is the header it was built against; the library
// says its own, so that a mismatch shows.
std::string version_text() {
  char header[48];
  std::snprintf(header, sizeof header, "%d.%d.%d", ZUL_VERSION_MAJOR, ZUL_VERSION_MINOR, ZUL_VERSION_PATCH);
  return std::string("zul ") + header + "\nlibzul " + ZUL_version() + " (zul.h " + header + ")";
}

// The help of APP and of every subcommand below it, each under its full
// name, as --help-all and man pages want it.
// PARENT is the full name of the command above APP ("" for zul itself).
std::string help_of_tree(const CLI::App& app, const std::string& parent) {
  std::string text = app.help(parent);
  std::string name = parent.empty() ? app.get_name() : parent + " " + app.get_name();
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->get_name() == "help") continue;
    text += "\n" + help_of_tree(*sub, name);
  }
  return text;
}

// The subcommand path at the start of ARGV, checked against APP: the first
// word that names no subcommand where one is required is the error.
std::string unknown_subcommand(CLI::App& app, int argc, char** argv, std::string& prefix) {
  CLI::App* at = &app;
  prefix = "zul";
  for (int i = 1; i < argc && argv[i][0] != '-'; ++i) {
    if (at->get_subcommands([](const CLI::App*) { return true; }).empty()) break;
    CLI::App* sub = nullptr;
    try {
      sub = at->get_subcommand(argv[i]);
    } catch (const CLI::OptionNotFound&) {
    }
    if (sub == nullptr) return argv[i];
    at = sub;
    prefix += " " + sub->get_name();
  }
  return {};
}

// zul help [COMMAND...]: the help of that (sub)command.
void add_help(CLI::App& app, Runner& run) {
  auto words = std::make_shared<std::vector<std::string>>();
  auto* sub = app.add_subcommand("help", "Show the help of a subcommand (zul help fetch, zul help partial gather)");
  sub->add_option("COMMAND", *words, "Subcommand names");
  sub->callback([&app, words, &run] {
    run = [&app, words] {
      const CLI::App* at = &app;
      std::string name = "zul";
      std::string parent;
      for (const auto& w : *words) {
        const CLI::App* next = nullptr;
        for (const CLI::App* s : at->get_subcommands([](const CLI::App*) { return true; }))
          if (s->get_name() == w && w != "help") next = s;
        if (next == nullptr) throw UsageError("'" + w + "' is not a " + name + " command");
        at = next;
        parent = name;
        name += " " + w;
      }
      // Through the formatter: App::help would show the chosen "help" itself.
      std::fputs(at->get_formatter()->make_help(at, parent.empty() ? at->get_name() : parent + " " + at->get_name(), CLI::AppFormatMode::Normal).c_str(), stdout);
      return kExitOk;
    };
  });
}

}  // namespace

int main(int argc, char** raw_argv) {
  // Arguments are UTF-8 from here on, on every system.
  std::vector<std::string> arguments = zul::platform::program_arguments(argc, raw_argv);
  std::vector<char*> argument_pointers;
  for (std::string& a : arguments) argument_pointers.push_back(a.data());
  argument_pointers.push_back(nullptr);
  argc = int(arguments.size());
  char** argv = argument_pointers.data();

  // A peer that goes away mid-write must give a write error, not end us;
  // objects on standard output are bytes, never text.
  zul::platform::ignore_broken_pipes();
  zul::platform::raw_standard_streams();

  CLI::App app{"zul: the ZUL update protocol from the command line", "zul"};
  app.require_subcommand(1);
  app.fallthrough(false);
  app.set_help_all_flag("--help-all", "Show the help of every subcommand");
  app.set_version_flag("-V,--version", version_text(), "Show the version of the command and of the library");
  Runner run;
  add_inspect(app, run);
  add_pack(app, run);
  add_unpack(app, run);
  add_extract(app, run);
  add_fetch(app, run);
  add_serve(app, run);
  add_partial(app, run);
  add_demo(app, run);
  add_help(app, run);
  add_feedback_options(app);

  // For the build: the manuals and the shell completion come from the
  // option tables above.
  if (argc == 2 && std::string(argv[1]) == "--list-commands") {
    std::fputs(command_list(app).c_str(), stdout);
    return kExitOk;
  }
  if (argc == 2 && std::string(argv[1]) == "--bash-completion") {
    std::fputs(bash_completion(app).c_str(), stdout);
    return kExitOk;
  }

  {
    std::string prefix;
    std::string word = unknown_subcommand(app, argc, argv, prefix);
    if (!word.empty()) {
      print_error(prefix, "'" + printable(word) + "' is not a " + prefix + " command (see '" + prefix + " --help')");
      return kExitUsage;
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp&) {
    std::fputs(help_of_tree(app, "").c_str(), stdout);
    return kExitOk;
  } catch (const CLI::CallForVersion& e) {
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
  apply_feedback();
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
