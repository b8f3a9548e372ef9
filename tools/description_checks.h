// Checks of a loaded description for what is legal but almost surely not what the engineer meant.
// Each warning names the description's line ("FILE:LINE:COL: table.structures[14]: ...").
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/platform_description.h"
#include "tools/table_image.h"

namespace tools {

struct Warning {
  // What the warnings of this kind are, as a plural ("fields holding a value SMBIOS does not
  // define"): the tools show one warning of a kind and count the rest.
  std::string kind;
  std::string text;
};

// In order: enumerated fields at values SMBIOS does not define, type-17 structures the memory
// update never reaches, modules whose SPD disagrees with "MEMORY DATA" on type or size, DDR4
// and DDR5 SPD dumps of the wrong size or whose JEDEC CRCs fail.
std::vector<Warning> DescriptionWarnings(const PlatformDescription& d);

// Prints the warnings on standard error ("TOOL: warning: ..."), grouped by kind: the first of
// each kind, then how many more of it there are, or every one with `verbose`. With `werror`
// they are printed as errors and InputError ("N warnings treated as errors") ends the run.
void ReportWarnings(const std::string& tool, const std::vector<Warning>& warnings, bool verbose,
                    bool werror);

// The size of the module an SPD dump describes, in MB, and its SMBIOS memory type (0x13 DDR2,
// 0x18 DDR3, 0x1A DDR4, 0x22 DDR5); nullopt for other or unreadable dumps.
struct SpdModuleSummary {
  std::uint8_t memoryType = 0;
  std::uint64_t sizeMb = 0;
};
std::optional<SpdModuleSummary> SummarizeSpd(const Bytes& spd);

}  // namespace tools
