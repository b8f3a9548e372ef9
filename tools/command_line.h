// What both tools' command lines share: the version, the help footer, and a did-you-mean for a
// mistyped option or subcommand.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace tools {

// "smbios-boot 0.1.0"
std::string VersionText(const std::string& tool);

// The nearest name to `given` among `known` (at an edit distance of at most 2, or a third of
// its length when longer), or empty.
std::string NearestName(const std::string& given, const std::vector<std::string>& known);

// The message for a parse error: CLI11's, followed by "; did you mean --table-image?" when an
// argument of the command line is a near miss of an option or subcommand of `app` (or of the
// subcommand that was given).
std::string ParseErrorText(const CLI::App& app, const CLI::ParseError& error, int argc,
                           char** argv);

}  // namespace tools
