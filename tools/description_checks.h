// Checks of a loaded description for what is legal but almost surely not what the engineer meant.
// Each warning names the description's line ("FILE:LINE:COL: table.structures[14]: ...").
#pragma once

#include <string>
#include <vector>

#include "tools/platform_description.h"

namespace tools {

// In order: enumerated fields at values SMBIOS does not define, type-17 structures the memory
// update never reaches, modules whose SPD disagrees with "MEMORY DATA" on type or size.
std::vector<std::string> DescriptionWarnings(const PlatformDescription& d);

// The size of the module an SPD dump describes, in MB, and its SMBIOS memory type (0x13 DDR2,
// 0x18 DDR3); nullopt for other or unreadable dumps.
struct SpdModuleSummary {
  std::uint8_t memoryType = 0;
  std::uint64_t sizeMb = 0;
};
std::optional<SpdModuleSummary> SummarizeSpd(const Bytes& spd);

}  // namespace tools
