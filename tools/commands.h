// The subcommands of zul.  Each add_* function registers its subcommand on
// APP; when the subcommand is chosen, RUN is set to the work to do, which
// gives the exit code or throws Failure / UsageError.
#pragma once

#include <functional>

namespace CLI {
class App;
}

namespace zul::tool {

using Runner = std::function<int()>;

void add_inspect(CLI::App& app, Runner& run);
void add_pack(CLI::App& app, Runner& run);
void add_unpack(CLI::App& app, Runner& run);
void add_extract(CLI::App& app, Runner& run);
void add_fetch(CLI::App& app, Runner& run);
void add_serve(CLI::App& app, Runner& run);
void add_partial(CLI::App& app, Runner& run);
void add_demo(CLI::App& app, Runner& run);

}  // namespace zul::tool
