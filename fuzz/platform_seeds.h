// Platforms that seed the start-up and ready-to-boot targets with the input space the example
// boards leave out: a dual-socket server's table (about 110 structures in some 7 KiB: sixteen
// memory devices in four arrays, twelve slots, caches, ports, power supplies, OEM types, handles
// out of order, structures of older SMBIOS versions), its modules' SPD data through the HOB and
// through reads (real DDR2 and DDR3 dumps, and DDR2 and DDR3 registered ECC modules written
// from the JEDEC layouts; real DDR4 and DDR5 dumps with a driver built to decode them, and
// without), sockets beyond the four a "MEMORY DATA" record describes, tables up to 65535 bytes,
// each entry point setting on boards with and without a CSM and with the pool above 4 GiB, and
// firmware faults in start-up and at ready-to-boot.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "tools/platform_description.h"

namespace fuzz {

struct PlatformSeed {
  std::string name;  // file name of the seed, without its extension
  tools::PlatformDescription platform;
  Bytes legacyTrailer;  // the ready-to-boot target's legacy side after it
};

// The seeds for each target, with the SPD dumps read from the source tree at `root`.
std::vector<PlatformSeed> StartUpSeeds(const std::filesystem::path& root);
std::vector<PlatformSeed> ReadyToBootSeeds(const std::filesystem::path& root);

// The dual-socket server board on its own (the SPD HOB; DDR3 modules, or DDR2 ones), for the
// reader's seeds.
tools::PlatformDescription ServerBoard(const std::filesystem::path& root, bool ddr2);

}  // namespace fuzz
