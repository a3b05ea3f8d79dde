// -q, -v and --no-progress: how much every command of zul says beside its
// results.  -q leaves only errors on standard error (no bar, no warnings,
// no informational lines, none of the library's lines below ERROR); -v adds
// the library's DEBUG lines (its network decisions: status, road, proxy);
// --no-progress turns the bar off and nothing else.
#pragma once

namespace CLI {
class App;
}

namespace zul::tool {

struct Feedback {
  bool quiet = false;
  bool verbose = false;
  bool no_progress = false;
};
const Feedback& feedback();

// Gives every subcommand that does work (below APP, groups descended into,
// "help" left out) the three options, unless it has them already.
void add_feedback_options(CLI::App& app);
// Puts the options chosen into force: the library's log level, the bar,
// the warnings.  Called once the command line is parsed.
void apply_feedback();

}  // namespace zul::tool
