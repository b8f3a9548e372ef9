// What both tools' command lines share: the version, the manual text beside the option
// definitions, the parse with its messages (did-you-mean, an unknown subcommand named, an option
// repeated with another value), and the man page and bash completion made from the definitions,
// so that --help, the man page and the completion cannot drift apart.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

namespace tools {

// "smbios-boot 0.1.0"
std::string VersionText(const std::string& tool);

// What a tool's manual says beyond its options. The --help footer and the man page's sections
// are made from it; the options and subcommands come from the CLI11 definitions themselves.
struct ToolManual {
  std::string summary;                   // the man page's NAME line, after "tool - "
  std::vector<std::string> description;  // paragraphs of the man page's DESCRIPTION
  std::vector<std::pair<std::string, std::string>> examples;    // command, what it does
  std::vector<std::pair<std::string, std::string>> exitStatus;  // "0", what it means
  std::string docs;                                             // where the formats are documented
  std::vector<std::string> seeAlso;                             // "dmidecode(8)"
  // Words the value of an option completes to, by its long name ("--type": the keywords).
  std::map<std::string, std::vector<std::string>> valueWords;
};

// A tool's command line: the definitions and the manual text. Options bind to variables the
// caller owns, which outlive the App.
struct CommandLine {
  std::unique_ptr<CLI::App> app;
  ToolManual manual;
};

// Sets the footer of --help from the manual, and lets every option that takes one value be
// given again with the same value (a script that adds an option twice says the same thing
// twice); ParseCommandLine refuses it given with two values. Call once the options are defined.
void FinishCommandLine(CommandLine& line);

// Parses argv. Returns nullopt when the tool is to run, or the exit status after printing help,
// the version (both to standard output, status 0) or one error line "tool: ..." on standard
// error (status `badInput`).
std::optional<int> ParseCommandLine(CommandLine& line, int argc, char** argv, int badInput);

// The nearest name to `given` among `known` (at an edit distance of at most 2, or a third of
// its length when longer), or empty.
std::string NearestName(const std::string& given, const std::vector<std::string>& known);

// The message for a parse error: CLI11's, or "frob: no such subcommand (build, show, ...)" for
// an unknown subcommand, followed by "; did you mean --table-image?" when an argument of the
// command line is a near miss of an option or subcommand of `app` (or of the subcommand that was
// given).
std::string ParseErrorText(const CLI::App& app, const CLI::ParseError& error, int argc,
                           char** argv);

// The man page (roff, section 1) of a tool, from its definitions and manual text.
std::string ManPage(const CommandLine& line);
// A bash completion script for the tool: options of the tool and of each subcommand, the
// subcommands, file names for FILE and DIR values, the manual's words for the others.
std::string BashCompletion(const CommandLine& line);

}  // namespace tools
