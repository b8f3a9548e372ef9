// The platform a start-up or ready-to-boot input describes, in the byte format of
// fuzz/fuzz_bytes.h.
#pragma once

#include <string>
#include <vector>

#include "fuzz/fuzz_bytes.h"
#include "tools/platform_description.h"

namespace fuzz {

// The services a platform's faults can name, and the statuses they fail with.
extern const std::vector<std::string> kFaultServices;
extern const std::vector<EFI_STATUS> kFaultStatuses;

// A platform description as the input spells it:
//   u8 parties   bit0 board record, bit1 HOB list, bit2 Legacy Region2, bit3 Legacy BIOS,
//                bit4 legacy image service, bit5 onboard-device gate, bit6 extended gate,
//                bit7 the SPD HOB is raw data (otherwise built from the modules)
//   u8 more      bit0 the SPD HOB, bit1 the board driver is dispatched after this one; the
//                driver's build settings: bit2 DDR4 and DDR5 modules decoded, bits 3-4 the
//                entry points (modulo 3: 2.x, 2.x and SMBIOS 3, SMBIOS 3 alone), bit7 the
//                SMBIOS 3 entry point names 3.3.0 (otherwise 3.0.0); bit5 the firmware's pool
//                and pages lie above 4 GiB; bit6 every module's SPD byte 2 and every raw SPD
//                HOB record's byte 0 is a memory type, DDR2, DDR3, DDR4 or DDR5 by its value
//                modulo 4
//   u8 x4        slot, onboard-device, memory-array and extended-device counts
//   sized        DevicesPerArray (at most 256)
//   sized        the table image (spare bytes included)
//   u8 n, n x    {u8 variable (SLOTS DATA, ONBOARD DEV DATA, ONBOARD DEV EXTENDED DATA,
//                 MEMORY DATA, PlatformLangCodes, PlatformLang), sized data}
//   sized        raw SPD HOB data
//   u8 n, n x    {u8 SMBus address, sized SPD bytes (at most 1024)}
//   u16          compatibility table: 0xE0000 + 16 x value (0: the default place)
//   u8 n, n x    {u8 service, u16 nth (0: every call), u8 status} (at most 4; a warning only
//                for a section or variable read)
// WritePlatform writes what ReadPlatform reads back: the service faults it can name (the first
// four), none of the others; of the SMBIOS 3 versions only 3.0.0 and 3.3.0.
tools::PlatformDescription ReadPlatform(Input& in);
void WritePlatform(const tools::PlatformDescription& d, Output& out);

}  // namespace fuzz
