/*
 * Lets the parser write the shared flags of whichever command is chosen into one static struct,
 * then passes that struct on to the library, the bar and the warnings. The options must be added
 * after the commands are registered and before parsing; apply_feedback comes after it. The struct
 * is static because the parser keeps references to its fields.
 */
#include "feedback.h"

#include <CLI/CLI.hpp>

#include <zul.h>

#include "common.h"
#include "progress.h"

namespace zul::tool {

namespace {
Feedback g_feedback;
}  // namespace

const Feedback& feedback() { return g_feedback; }

void add_feedback_options(CLI::App& app) {
  for (CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->get_name() == "help") continue;
    if (!sub->get_subcommands([](const CLI::App*) { return true; }).empty()) {
      add_feedback_options(*sub);
      continue;
    }
    // An existing --quiet is looked up, not added twice, as --verbose needs the option itself to
    // exclude it.
    CLI::Option* quiet = sub->get_option_no_throw("--quiet");
    if (quiet == nullptr)
      quiet = sub->add_flag("--quiet,-q", g_feedback.quiet,
                            "Silence all messages but errors, the library's included (results still print)");
    if (sub->get_option_no_throw("--verbose") == nullptr)
      sub->add_flag("--verbose,-v", g_feedback.verbose,
                    "Show the library's detailed lines on standard error: its network decisions (HTTP status, "
                    "road, proxy)")
          ->excludes(quiet);
    if (sub->get_option_no_throw("--no-progress") == nullptr)
      sub->add_flag("--no-progress", g_feedback.no_progress, "Draw no progress bar (it is drawn only on a terminal)");
  }
}

void apply_feedback() {
  // quiet is tested first, so it wins if both flags are set.
  ZUL_set_log_level(g_feedback.quiet ? ZUL_LOG_ERROR : g_feedback.verbose ? ZUL_LOG_DEBUG : ZUL_LOG_INFO);
  if (g_feedback.quiet || g_feedback.no_progress) ProgressBar::disable();
  if (g_feedback.quiet) silence_warnings();
}

}  // namespace zul::tool
