/*
 * Flattens the parser's tree of subcommands into a list of nodes, each parent before its children,
 * and renders that list either as tab-separated lines or as a bash script. Both renderings walk
 * the tree afresh from an empty path, which stands for zul itself. Commands and options must be
 * registered before the call, since only what the parser holds at that moment is seen.
 */
#include "completion.h"

#include <CLI/CLI.hpp>

#include <vector>

namespace zul::tool {

namespace {

struct Node {
  std::string path;        // words after "zul", "" for zul itself
  std::string description;
  std::vector<std::string> subcommands;
  std::vector<std::string> options;  // every spelling: -o, --out
};

std::vector<const CLI::App*> subcommands_of(const CLI::App& app) {
  std::vector<const CLI::App*> subs;
  // Given a filter, CLI11 returns the registered subcommands; without one it would return just
  // those parsed from the command line.
  for (const CLI::App* s : app.get_subcommands([](const CLI::App*) { return true; })) subs.push_back(s);
  return subs;
}

void collect(const CLI::App& app, const std::string& path, std::vector<Node>& nodes) {
  Node node;
  node.path = path;
  node.description = app.get_description();
  for (const CLI::App* s : subcommands_of(app)) node.subcommands.push_back(s->get_name());
  for (const CLI::Option* o : app.get_options()) {
    for (const auto& s : o->get_snames()) node.options.push_back("-" + s);
    for (const auto& l : o->get_lnames()) node.options.push_back("--" + l);
  }
  // "zul help CMD" takes a command's name.
  if (path == "help" && app.get_parent() != nullptr)
    for (const CLI::App* s : subcommands_of(*app.get_parent()))
      if (s->get_name() != "help") node.subcommands.push_back(s->get_name());
  nodes.push_back(node);
  // The path grows by one word per level: "partial" with the child "gather" gives "partial
  // gather", while a child of the root starts the path without a leading space.
  for (const CLI::App* s : subcommands_of(app)) collect(*s, path.empty() ? s->get_name() : path + " " + s->get_name(), nodes);
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& w : words) text += (text.empty() ? "" : " ") + w;
  return text;
}

}  // namespace

std::string command_list(const CLI::App& app) {
  std::vector<Node> nodes;
  collect(app, "", nodes);
  // A node with subcommands is only a group and gets no line: "partial" is skipped, "partial
  // gather" is listed.
  std::string text;
  // "help" is no command of its own: it shows the others' help.
  for (const Node& n : nodes)
    if (!n.path.empty() && n.path != "help" && (n.subcommands.empty())) text += n.path + "\t" + n.description + "\n";
  return text;
}

std::string bash_completion(const CLI::App& app) {
  std::vector<Node> nodes;
  collect(app, "", nodes);
  // paths collects the case patterns by which the script recognises command words; cases maps each
  // path, the empty one included, to its word lists. For "zul partial -x gather", "partial -x"
  // matches no pattern, so path stays "partial" until "gather" extends it.
  std::string paths, cases;
  for (const Node& n : nodes) {
    if (!n.path.empty()) paths += std::string(paths.empty() ? "" : "|") + "\"" + n.path + "\"";
    cases += "    \"" + n.path + "\") subs=\"" + joined(n.subcommands) + "\"; opts=\"" + joined(n.options) + "\" ;;\n";
  }
  // Names are put between double quotes unescaped, so command and option names must hold no
  // characters special to the shell there. Where a command has no subcommands, a word without a
  // dash completes to file names.
  return "# bash completion for zul: its subcommands and the options of each.\n"
         "# Made by 'zul --bash-completion' from the command's own option tables.\n"
         "_zul() {\n"
         "  local cur=${COMP_WORDS[COMP_CWORD]} path=\"\" word i subs opts\n"
         "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "    word=${COMP_WORDS[i]}\n"
         "    case \"${path:+$path }$word\" in\n"
         "      " + paths + ") path=\"${path:+$path }$word\" ;;\n"
         "    esac\n"
         "  done\n"
         "  case \"$path\" in\n" + cases +
         "  esac\n"
         "  if [[ $cur == -* ]]; then\n"
         "    COMPREPLY=($(compgen -W \"$opts\" -- \"$cur\"))\n"
         "  elif [[ -n $subs ]]; then\n"
         "    COMPREPLY=($(compgen -W \"$subs\" -- \"$cur\"))\n"
         "  else\n"
         "    COMPREPLY=($(compgen -f -- \"$cur\"))\n"
         "  fi\n"
         "}\n"
         "complete -o filenames -F _zul zul\n";
}

}  // namespace zul::tool
