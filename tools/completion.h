// What the build makes from the command's own option tables, so that the
// manuals and the shell completion never disagree with the command:
// the list of commands (for one manual page each) and a bash completion
// script.  Reached by the unlisted first arguments --list-commands and
// --bash-completion.
#pragma once

#include <string>

namespace CLI {
class App;
}

namespace zul::tool {

// One line per command that does work, "NAME<TAB>DESCRIPTION", NAME being
// its words after "zul" ("fetch", "partial gather").
std::string command_list(const CLI::App& app);
// A bash script that completes the subcommands and the options of each.
std::string bash_completion(const CLI::App& app);

}  // namespace zul::tool
