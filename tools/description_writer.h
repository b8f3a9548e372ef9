// Writes a platform description back as YAML, in the format docs/platform-description.md
// documents, so that LoadPlatformDescription reads it to the same platform: what an engineer
// gets when a description (or one a tool made) is saved again, and what the reader's fuzz
// target checks the reader with (read, write back, read again: the same platform).
//
// The table is written as inline structures (`type`, `handle`, `data`, `strings`, and
// `spare_bytes` for zero bytes after the end-of-table structure) whenever every structure can
// be written so: a string-set of printable strings, or none. Otherwise, and for a table that
// came in a firmware volume, it goes into a volume file beside the description
// (<stem>.table.fv), which `table.volume` names. Variables are written as fields where their
// bytes are exactly what the fields give, and as hex otherwise; SPD contents as hex.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "tools/platform_description.h"

namespace tools {

// A text of the description that YAML cannot hold: a YAML file is UTF-8 text, and the reader
// takes a name or a variable name as the bytes the file gives, UTF-8 or not. Nothing is written
// then.
class NotYamlText : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void WritePlatformDescription(const PlatformDescription& d, const std::filesystem::path& file);

// Whether two descriptions offer the driver the same platform: the same build settings, table
// bytes, sub-type GUID and volume, board record, modules, SPD HOB, variables (by name and
// vendor), legacy parties, where the firmware's memory lies, and faults. Where each part was given
// (file names, lines, origins) does not count. On a difference, *difference (when given) names the
// first one found.
bool SamePlatform(const PlatformDescription& a, const PlatformDescription& b,
                  std::string* difference = nullptr);

}  // namespace tools
