// PI firmware volumes: a writer for tests and tools, and a reader that checks every field it
// relies on. Layout (PI volume 3, firmware file system 2, little-endian):
//
//   EFI_FIRMWARE_VOLUME_HEADER      offset  size
//     ZeroVector                    0x00    16
//     FileSystemGuid (FFS2)         0x10    16   8C8CE578-8A3D-4F1C-9935-896185C32DD3
//     FvLength                      0x20    8
//     Signature "_FVH"              0x28    4
//     Attributes                    0x2C    4
//     HeaderLength                  0x30    2
//     Checksum (header sums to 0)   0x32    2
//     ExtHeaderOffset               0x34    2
//     Reserved                      0x36    1
//     Revision (2)                  0x37    1
//     BlockMap {NumBlocks, Length}  0x38    8 each, ended by {0, 0}
//   EFI_FFS_FILE_HEADER (8-byte aligned, from HeaderLength)
//     Name                          0x00    16
//     IntegrityCheck.Header/File    0x10    1 + 1
//     Type                          0x12    1
//     Attributes                    0x13    1
//     Size (24-bit, header incl.)   0x14    3
//     State                         0x17    1
//   EFI_COMMON_SECTION_HEADER (4-byte aligned, from the file's data)
//     Size (24-bit, header incl.)   0x00    3
//     Type                          0x03    1
//     type 0x18 adds SubTypeGuid    0x04    16
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/platform/uefi_types.h"

namespace sim {

using Bytes = std::vector<std::uint8_t>;

// EFI_FV_FILETYPE values this system writes and reads.
inline constexpr std::uint8_t kFvFileTypeRaw = 0x01;
inline constexpr std::uint8_t kFvFileTypeFreeform = 0x02;
inline constexpr std::uint8_t kFvFileTypeDriver = 0x07;  // a DXE driver the dispatcher starts

// EFI_SECTION_TYPE values of leaf sections.
inline constexpr std::uint8_t kSectionPe32 = 0x10;           // a PE32+ image
inline constexpr std::uint8_t kSectionDxeDepex = 0x13;       // a DXE dependency expression
inline constexpr std::uint8_t kSectionUserInterface = 0x15;  // UCS-2 name, NUL-terminated

struct FvSection {
  std::uint8_t type = 0;
  Bytes body;  // everything after the common section header (a 0x18 section: GUID + data)
};

struct FvFile {
  EFI_GUID name{};
  std::uint8_t type = kFvFileTypeFreeform;
  std::vector<FvSection> sections;
};

// A section of type 0x18 (EFI_SECTION_FREEFORM_SUBTYPE_GUID): sub-type GUID, then the data.
FvSection FreeformSubtypeGuidSection(const EFI_GUID& subtype, const Bytes& data);
// A section of any type whose body is the data.
FvSection RawSection(std::uint8_t type, const Bytes& data);
// A user-interface section (0x15): the name in UCS-2, little-endian, with its closing NUL.
FvSection UserInterfaceSection(const std::u16string& name);

// Writes a volume holding the files, in order, with valid checksums and states.
Bytes BuildFirmwareVolume(const std::vector<FvFile>& files);

// Reads a volume. On failure returns false and sets *error to what is wrong and at which
// offset ("file header at 0x78: size 0x1234 runs past the volume end (0x400)"). Never reads
// outside the image.
bool ParseFirmwareVolume(const Bytes& image, std::vector<FvFile>* files, std::string* error);

}  // namespace sim
