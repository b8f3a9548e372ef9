#include "tools/command_line.h"

#include <algorithm>
#include <iostream>
#include <set>
#include <sstream>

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

std::vector<const CLI::App*> Subcommands(const CLI::App& app) {
  return app.get_subcommands([](const CLI::App*) { return true; });
}

// The long option names ("--table-image") and subcommand names of an app.
void Names(const CLI::App& app, std::vector<std::string>* options,
           std::vector<std::string>* subcommands) {
  for (const CLI::Option* option : app.get_options()) {
    for (const std::string& name : option->get_lnames())
      options->push_back("--" + name);
  }
  for (const CLI::App* sub : Subcommands(app))
    subcommands->push_back(sub->get_name());
}

// A flag takes no value (CLI11 expects none after it).
bool IsFlag(const CLI::Option& option) {
  return option.get_expected_max() == 0;
}

// An option that takes exactly one value each time it is given ("--dump-bin FILE").
bool TakesOneValue(const CLI::Option& option) {
  return option.nonpositional() && !IsFlag(option) && option.get_expected_max() == 1 &&
         option.get_type_size_max() == 1;
}

// Every option of the app and of its subcommands, the app's first.
void ForEachOption(CLI::App& app, const std::function<void(CLI::Option&)>& visit) {
  for (CLI::Option* option : app.get_options())
    visit(*option);
  for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; }))
    ForEachOption(*sub, visit);
}

// "-q, --quiet" or "--table-image".
std::string OptionNames(const CLI::Option& option, const std::string& separator) {
  std::string names;
  for (const std::string& name : option.get_snames())
    names += (names.empty() ? "" : separator) + "-" + name;
  for (const std::string& name : option.get_lnames())
    names += (names.empty() ? "" : separator) + "--" + name;
  return names;
}

// The first long name ("--type"), else the first name.
std::string MainName(const CLI::Option& option) {
  if (!option.get_lnames().empty()) return "--" + option.get_lnames().front();
  if (!option.get_snames().empty()) return "-" + option.get_snames().front();
  return option.get_name();
}

std::string HelpFooter(const ToolManual& manual) {
  std::string text = manual.examples.size() == 1 ? "Example:\n" : "Examples:\n";
  for (const auto& [command, what] : manual.examples)
    text += "  " + command + "\n      " + what + "\n";
  text += "\nExit status:\n";
  for (const auto& [status, meaning] : manual.exitStatus)
    text += "  " + status + "  " + meaning + "\n";
  if (!manual.docs.empty()) text += "\n" + manual.docs;
  return text;
}

// ---- roff --------------------------------------------------------------------------------------

// Text for a roff line: backslashes and hyphens escaped (so that "--quiet" stays two ASCII
// hyphens), and a leading control character disarmed.
std::string Roff(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

std::string RoffBold(const std::string& text) {
  return "\\fB" + Roff(text) + "\\fR";
}
std::string RoffItalic(const std::string& text) {
  return "\\fI" + Roff(text) + "\\fR";
}

// The option's names in bold with its value's name in italics: "\fB\-o\fR, \fB\-\-output\fR
// \fIFILE\fR".
std::string RoffOptionTag(const CLI::Option& option) {
  std::string tag;
  for (const std::string& name : option.get_snames())
    tag += (tag.empty() ? "" : ", ") + RoffBold("-" + name);
  for (const std::string& name : option.get_lnames())
    tag += (tag.empty() ? "" : ", ") + RoffBold("--" + name);
  if (!IsFlag(option)) {
    std::string type = option.get_type_name();
    tag += " " + RoffItalic(type);
    if (option.get_expected_max() > 1) tag += " ...";
  }
  return tag;
}

// What --help says beside an option, and what it needs or excludes.
std::string OptionText(const CLI::Option& option) {
  std::string text = option.get_description();
  std::string needs, excludes;
  for (const CLI::Option* other : option.get_needs())
    needs += (needs.empty() ? "" : ", ") + MainName(*other);
  for (const CLI::Option* other : option.get_excludes())
    excludes += (excludes.empty() ? "" : ", ") + MainName(*other);
  const char* stop = !text.empty() && text.back() == '.' ? " " : ". ";
  if (!needs.empty()) text += stop + ("Needs " + needs + ".");
  if (!excludes.empty()) text += (needs.empty() ? stop : " ") + ("Not with " + excludes + ".");
  return text;
}

void RoffOptions(const CLI::App& app, std::ostringstream& out) {
  for (const CLI::Option* option : app.get_options()) {
    if (!option->nonpositional()) {
      out << ".TP\n"
          << RoffItalic(option->get_name()) << "\n"
          << Roff(option->get_description()) << "\n";
    }
  }
  for (const CLI::Option* option : app.get_options()) {
    if (!option->nonpositional()) continue;
    out << ".TP\n" << RoffOptionTag(*option) << "\n" << Roff(OptionText(*option)) << "\n";
  }
}

// "[OPTIONS] PLATFORM" as the synopsis gives it: optional positionals in brackets.
std::string RoffArguments(const CLI::App& app) {
  std::string text = "[" + RoffItalic("OPTIONS") + "]";
  for (const CLI::Option* option : app.get_options()) {
    if (option->nonpositional()) continue;
    const std::string name = RoffItalic(option->get_name());
    text += " " + (option->get_required() ? name : "[" + name + "]");
  }
  return text;
}

std::string ShellWords(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words)
    text += (text.empty() ? "" : " ") + word;
  return text;
}

// The case arm of one command's options: their names, and what each option's value completes
// to.
void CompletionArm(const CLI::App& app, const ToolManual& manual, const std::string& pattern,
                   std::ostringstream& out) {
  std::vector<std::string> names;
  std::vector<std::string> files, folders, none;
  std::vector<std::pair<std::string, std::string>> words;  // pattern, words
  for (const CLI::Option* option : app.get_options()) {
    if (!option->nonpositional()) continue;
    const std::string all = OptionNames(*option, " ");
    names.push_back(all);
    if (IsFlag(*option)) continue;
    const std::string alternatives = OptionNames(*option, "|");
    const std::string type = option->get_type_name();
    const auto listed = manual.valueWords.find(MainName(*option));
    if (listed != manual.valueWords.end()) {
      words.emplace_back(alternatives, ShellWords(listed->second));
    } else if (type.find("FILE") != std::string::npos) {
      files.push_back(alternatives);
    } else if (type.find("DIR") != std::string::npos) {
      folders.push_back(alternatives);
    } else {
      none.push_back(alternatives);
    }
  }
  auto join = [](const std::vector<std::string>& patterns) {
    std::string text;
    for (const std::string& p : patterns)
      text += (text.empty() ? "" : "|") + p;
    return text;
  };
  out << "    " << pattern << ")\n      options=\"" << ShellWords(names) << "\"\n";
  out << "      case $prev in\n";
  if (!files.empty())
    out << "        " << join(files)
        << ") mapfile -t COMPREPLY < <(compgen -f -- \"$cur\"); return ;;\n";
  if (!folders.empty())
    out << "        " << join(folders)
        << ") mapfile -t COMPREPLY < <(compgen -d -- \"$cur\"); return ;;\n";
  for (const auto& [alternatives, list] : words) {
    out << "        " << alternatives << ") mapfile -t COMPREPLY < <(compgen -W \"" << list
        << "\" -- \"$cur\"); return ;;\n";
  }
  if (!none.empty()) out << "        " << join(none) << ") COMPREPLY=(); return ;;\n";
  out << "      esac\n      ;;\n";
}

}  // namespace

std::string VersionText(const std::string& tool) {
  return tool + " " + SMBIOS_TOOLS_VERSION;
}

void FinishCommandLine(CommandLine& line) {
  line.app->footer(HelpFooter(line.manual));
  ForEachOption(*line.app, [](CLI::Option& option) {
    if (TakesOneValue(option)) option.multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  });
}

std::optional<int> ParseCommandLine(CommandLine& line, int argc, char** argv, int badInput) {
  CLI::App& app = *line.app;
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << app.get_name() << ": " << ParseErrorText(app, e, argc, argv) << "\n";
    return badInput;
  }
  // An option given twice says the same thing twice, or two things: the second is refused.
  std::optional<std::string> contradiction;
  ForEachOption(app, [&contradiction](CLI::Option& option) {
    if (contradiction || !TakesOneValue(option)) return;
    const std::vector<std::string>& given = option.results();
    for (const std::string& value : given) {
      if (value == given.front()) continue;
      contradiction = MainName(option) + " is given twice, as " + given.front() + " and as " +
                      value + "; give it once";
      return;
    }
  });
  if (contradiction) {
    std::cerr << app.get_name() << ": " << *contradiction << "\n";
    return badInput;
  }
  return std::nullopt;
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
    for (const CLI::App* sub : Subcommands(app)) {
      if (sub->get_name() == argv[i]) chosen = sub;
    }
  }
  if (chosen != nullptr) Names(*chosen, &options, &subcommands);
  std::string text = error.what();
  // A tool of subcommands given none it knows: the first word that is not an option names the
  // one it was given.
  if (chosen == nullptr && !subcommands.empty()) {
    for (int i = 1; i < argc; ++i) {
      const std::string word = argv[i];
      if (word.empty() || word[0] == '-') continue;
      std::string list;
      for (const std::string& name : subcommands)
        list += (list.empty() ? "" : ", ") + name;
      text = word + ": no such subcommand (subcommands: " + list + ")";
      break;
    }
  }
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const std::string given = argument.substr(0, argument.find('='));
    const bool option = given.rfind("--", 0) == 0;
    if (option && std::find(options.begin(), options.end(), given) != options.end()) continue;
    if (!option && (chosen != nullptr || given.empty() || given[0] == '-')) continue;
    const std::string nearest = NearestName(given, option ? options : subcommands);
    if (!nearest.empty()) return text + "; did you mean " + nearest + "?";
  }
  return text;
}

std::string ManPage(const CommandLine& line) {
  const CLI::App& app = *line.app;
  const ToolManual& manual = line.manual;
  const std::string tool = app.get_name();
  std::string upper = tool;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  std::ostringstream out;
  out << ".\\\" The man page of " << tool << ", generated from its option definitions.\n";
  out << ".TH \"" << Roff(upper) << "\" \"1\" \"\" \"" << Roff(VersionText(tool))
      << "\" \"User Commands\"\n";
  out << ".nh\n.ad l\n";
  out << ".SH NAME\n" << Roff(tool) << " \\- " << Roff(manual.summary) << "\n";
  out << ".SH SYNOPSIS\n";
  const std::vector<const CLI::App*> subs = Subcommands(app);
  if (subs.empty()) {
    out << ".B " << Roff(tool) << "\n" << RoffArguments(app) << "\n";
  } else {
    for (const CLI::App* sub : subs) {
      out << ".br\n.B " << Roff(tool) << " " << Roff(sub->get_name()) << "\n"
          << RoffArguments(*sub) << "\n";
    }
  }
  out << ".SH DESCRIPTION\n";
  for (std::size_t i = 0; i < manual.description.size(); ++i)
    out << (i == 0 ? "" : ".PP\n") << Roff(manual.description[i]) << "\n";
  out << ".SH OPTIONS\n";
  RoffOptions(app, out);
  if (!subs.empty()) {
    out << ".SH COMMANDS\n";
    for (const CLI::App* sub : subs) {
      out << ".SS \"" << Roff(sub->get_name()) << " " << RoffArguments(*sub) << "\"\n"
          << Roff(sub->get_description()) << "\n";
      RoffOptions(*sub, out);
    }
  }
  out << ".SH EXIT STATUS\n";
  for (const auto& [status, meaning] : manual.exitStatus)
    out << ".TP\n" << RoffBold(status) << "\n" << Roff(meaning) << "\n";
  out << ".SH EXAMPLES\n";
  for (const auto& [command, what] : manual.examples)
    out << ".TP\n" << RoffBold(command) << "\n" << Roff(what) << "\n";
  if (!manual.docs.empty()) out << ".SH FILES\n" << Roff(manual.docs) << "\n";
  if (!manual.seeAlso.empty()) {
    out << ".SH SEE ALSO\n";
    for (std::size_t i = 0; i < manual.seeAlso.size(); ++i) {
      const std::string& page = manual.seeAlso[i];
      const std::size_t paren = page.find('(');
      out << ".BR " << Roff(page.substr(0, paren)) << " " << page.substr(paren)
          << (i + 1 < manual.seeAlso.size() ? " ," : "") << "\n";
    }
  }
  return out.str();
}

std::string BashCompletion(const CommandLine& line) {
  const CLI::App& app = *line.app;
  const std::string tool = app.get_name();
  std::string function = "_" + tool;
  std::replace(function.begin(), function.end(), '-', '_');
  const std::vector<const CLI::App*> subs = Subcommands(app);
  std::vector<std::string> subNames;
  for (const CLI::App* sub : subs)
    subNames.push_back(sub->get_name());
  std::string subPattern;
  for (const std::string& name : subNames)
    subPattern += (subPattern.empty() ? "" : "|") + name;
  std::ostringstream out;
  out << "# bash completion for " << tool << ", generated from its option definitions.\n";
  out << function << "() {\n";
  out << "  local cur=${COMP_WORDS[COMP_CWORD]} prev=\"\" command=\"\" options i\n";
  out << "  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}\n";
  if (!subs.empty()) {
    out << "  for ((i = 1; i < COMP_CWORD; i++)); do\n";
    out << "    case ${COMP_WORDS[i]} in\n";
    out << "      " << subPattern << ") command=${COMP_WORDS[i]}; break ;;\n";
    out << "    esac\n  done\n";
  }
  out << "  case $command in\n";
  for (const CLI::App* sub : subs)
    CompletionArm(*sub, line.manual, sub->get_name(), out);
  CompletionArm(app, line.manual, "*", out);
  out << "  esac\n";
  out << "  if [[ $cur == -* ]]; then\n";
  out << "    mapfile -t COMPREPLY < <(compgen -W \"$options\" -- \"$cur\")\n";
  if (!subs.empty()) {
    out << "  elif [[ -z $command ]]; then\n";
    out << "    mapfile -t COMPREPLY < <(compgen -W \"" << ShellWords(subNames)
        << "\" -- \"$cur\")\n";
  }
  out << "  else\n";
  out << "    mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")\n";
  out << "  fi\n";
  out << "}\n";
  out << "complete -o filenames -F " << function << " " << tool << "\n";
  return out.str();
}

}  // namespace tools
