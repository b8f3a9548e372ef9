/*
 * Turns a failed parse into the parser's message plus, where possible, a suggestion.
 * ParseErrorText gathers the known names, picks out arguments that may be mistyped and asks
 * NearestName for the closest by edit distance.
 */
#include "tools/command_line.h"

#include <algorithm>

namespace tools {
namespace {

// Counts single-character insertions, deletions and replacements, keeping one row of the table:
// after pass i, row[j] is the distance from the first i characters of a to the first j of b. A
// swap costs two, as from "tabel" to "table".
std::size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j)
    row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The long option names ("--table-image") and subcommand names of an app.
void Names(const CLI::App& app, std::vector<std::string>* options,
           std::vector<std::string>* subcommands) {
  for (const CLI::Option* option : app.get_options()) {
    for (const std::string& name : option->get_lnames())
      options->push_back("--" + name);
  }
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
    subcommands->push_back(sub->get_name());
}

}  // namespace

std::string VersionText(const std::string& tool) {
  return tool + " " + SMBIOS_TOOLS_VERSION;
}

std::string NearestName(const std::string& given, const std::vector<std::string>& known) {
  std::string best;
  // Allows two edits, or a third of the length if that is more: a 12-character name may be four
  // off. A tie keeps the earlier name, and an exact match is never suggested.
  std::size_t bestDistance = std::max<std::size_t>(2, given.size() / 3) + 1;
  for (const std::string& name : known) {
    const std::size_t distance = EditDistance(given, name);
    if (distance > 0 && distance < bestDistance) {
      best = name;
      bestDistance = distance;
    }
  }
  return best;
}

std::string ParseErrorText(const CLI::App& app, const CLI::ParseError& error, int argc,
                           char** argv) {
  std::vector<std::string> options, subcommands;
  Names(app, &options, &subcommands);
  const CLI::App* chosen = nullptr;
  for (int i = 1; i < argc; ++i) {
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
      if (sub->get_name() == argv[i]) chosen = sub;
    }
  }
  if (chosen != nullptr) Names(*chosen, &options, &subcommands);
  std::string text = error.what();
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const std::string given = argument.substr(0, argument.find('='));
    const bool option = given.rfind("--", 0) == 0;
    if (option && std::find(options.begin(), options.end(), given) != options.end()) continue;
    // A plain word is taken for a mistyped subcommand only while none was recognised; after that
    // it may be a value or a positional argument.
    if (!option && (chosen != nullptr || given.empty() || given[0] == '-')) continue;
    const std::string nearest = NearestName(given, option ? options : subcommands);
    if (!nearest.empty()) return text + "; did you mean " + nearest + "?";
  }
  return text;
}

}  // namespace tools
