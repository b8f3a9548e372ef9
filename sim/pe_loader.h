// Loading a PE32+ boot-service driver image into simulated memory, as the DXE core's image
// loader does: validate the headers, map the image below 4 GiB at an address other than its
// preferred base, copy the sections, apply the base relocations, protect each section and say
// where the entry point lies. Firmware::StartDriverImage uses it, then calls the entry point
// under the fault guard (sim/image_guard.h).
//
// Every offset and size read from the file goes through one bounds-checked reader; a bad one
// is refused with ImageRefused("FILE: what is wrong") naming the field or the section.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/platform/system_table.h"

namespace sim {

// What the report says about the driver that ran.
struct DriverImageInfo {
  std::string file;               // the name given (a path, or "FV file <GUID>")
  std::size_t fileSize = 0;       // bytes of the PE32 image
  std::uint64_t loadAddress = 0;  // where it was mapped
  std::uint64_t entryPoint = 0;   // absolute address of the entry
  std::uint64_t imageSize = 0;    // SizeOfImage
};

// The image cannot be loaded; what() is one line "FILE: what is wrong". Tools exit 2.
class ImageRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The image's own code faulted; what() is one line "FILE: <signal kind> at RVA 0x... (symbol)".
// Tools exit 1.
class ImageFaulted : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The image's code misused the firmware (released a block twice, called a service this firmware
// does not offer, ...): what() is one line "FILE: simulated firmware: <what> (last call: ...)".
// The linked driver's misuses abort, as death tests expect; an image's are raised once the image
// returns, like any failure inside a service. Tools exit 1.
class ImageMisused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The driver image the tools and tests boot: <directory of the running program>/../share/
// smbios-driver/smbios-driver.efi when that file exists (an installed tree), otherwise the one
// the build made (SMBIOS_DRIVER_IMAGE_PATH).
std::string DriverImagePath();
// The same lookup for the program at `program` (a path to an executable file).
std::string DriverImagePath(const std::string& program);
// The bytes of an image file; ImageRefused("PATH: cannot read ...") when it cannot be read.
std::vector<std::uint8_t> ReadImageFile(const std::string& path);

// ---- The image format, as far as the loader reads it ------------------------------------------

inline constexpr std::uint16_t kPeMachineX64 = 0x8664;
inline constexpr std::uint16_t kPe32PlusMagic = 0x20B;
inline constexpr std::uint16_t kSubsystemBootServiceDriver = 11;

// Section characteristics.
inline constexpr std::uint32_t kSectionCode = 0x00000020;
inline constexpr std::uint32_t kSectionExecute = 0x20000000;
inline constexpr std::uint32_t kSectionRead = 0x40000000;
inline constexpr std::uint32_t kSectionWrite = 0x80000000;

// Data directory indexes.
enum PeDirectory : std::size_t {
  kDirectoryExport = 0,
  kDirectoryImport = 1,
  kDirectoryResource = 2,
  kDirectoryException = 3,
  kDirectorySecurity = 4,
  kDirectoryBaseRelocation = 5,
  kDirectoryDebug = 6,
  kDirectoryTls = 9,
  kDirectoryBoundImport = 11,
  kDirectoryImportAddressTable = 12,
  kDirectoryDelayImport = 13,
  kDirectoryCount = 16,
};

// Base relocation types.
inline constexpr unsigned kRelocationAbsolute = 0;
inline constexpr unsigned kRelocationDir64 = 10;

struct PeSection {
  std::string name;               // ".text"
  std::uint32_t virtualAddress;   // RVA
  std::uint32_t virtualSize;      // bytes in memory (0: SizeOfRawData)
  std::uint32_t rawSize;          // SizeOfRawData
  std::uint32_t rawOffset;        // PointerToRawData
  std::uint32_t characteristics;  // kSection* bits
};

struct PeDataDirectory {
  std::uint32_t rva;
  std::uint32_t size;
};

struct PeSymbol {
  std::string name;  // as the linker wrote it (MSVC-decorated for C++ functions)
  std::uint32_t rva;
};

// The headers of a well-formed image, every bound checked.
struct PeImage {
  std::uint16_t machine;
  std::uint16_t magic;
  std::uint16_t subsystem;
  std::uint16_t fileCharacteristics;
  std::uint16_t dllCharacteristics;
  std::uint64_t imageBase;
  std::uint32_t entryPointRva;
  std::uint32_t sectionAlignment;
  std::uint32_t fileAlignment;
  std::uint32_t sizeOfImage;
  std::uint32_t sizeOfHeaders;
  std::vector<PeSection> sections;
  PeDataDirectory directories[kDirectoryCount];  // absent ones are {0, 0}
  std::size_t dir64Relocations;                  // DIR64 entries (ABSOLUTE padding not counted)
  std::vector<PeSymbol> symbols;                 // function symbols of the COFF table, by RVA
};

// Parses and validates an image; ImageRefused naming the first fault found.
PeImage ParsePeImage(std::span<const std::uint8_t> file, const std::string& name);

// An image mapped into simulated memory; unmapped when destroyed.
class MappedImage {
 public:
  // Validates, maps below 4 GiB away from its ImageBase, relocates and protects the image.
  static std::unique_ptr<MappedImage> Load(std::span<const std::uint8_t> file,
                                           const std::string& name);
  ~MappedImage();
  MappedImage(const MappedImage&) = delete;
  MappedImage& operator=(const MappedImage&) = delete;

  const std::string& Name() const { return name_; }
  const PeImage& Headers() const { return headers_; }
  std::uint64_t Base() const { return base_; }
  std::uint64_t Size() const { return headers_.sizeOfImage; }
  std::uint64_t EntryPoint() const { return base_ + headers_.entryPointRva; }
  bool Contains(std::uint64_t address) const {
    return address >= base_ && address - base_ < headers_.sizeOfImage;
  }
  // "RVA 0x1C52 (DriverEntry+0x2)" for an address inside the image; the symbol part is left
  // out when no symbol precedes the address.
  std::string Describe(std::uint64_t address) const;

 private:
  MappedImage(std::string name, PeImage headers, std::uint64_t base);

  std::string name_;
  PeImage headers_;
  std::uint64_t base_;
};

// ---- EFI_LOADED_IMAGE_PROTOCOL, installed on the image handle of a started image -------------

using EFI_IMAGE_UNLOAD = EFI_STATUS(EFIAPI*)(EFI_HANDLE ImageHandle);

struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;                // kLoadedImageRevision
  EFI_HANDLE ParentHandle;        // the image that loaded this one (none here: null)
  EFI_SYSTEM_TABLE* SystemTable;  // the table the entry point receives
  EFI_HANDLE DeviceHandle;        // the device the image came from (null: not from a device)
  VOID* FilePath;                 // EFI_DEVICE_PATH_PROTOCOL* of the file (null)
  VOID* Reserved;
  UINT32 LoadOptionsSize;
  VOID* LoadOptions;
  VOID* ImageBase;                // where the image is mapped
  UINT64 ImageSize;               // SizeOfImage
  EFI_MEMORY_TYPE ImageCodeType;  // EfiBootServicesCode
  EFI_MEMORY_TYPE ImageDataType;  // EfiBootServicesData
  EFI_IMAGE_UNLOAD Unload;        // null: the driver cannot be unloaded
};
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ParentHandle) == 8);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, SystemTable) == 16);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 24);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, FilePath) == 32);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Reserved) == 40);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 48);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 56);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 64);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 72);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType) == 80);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageDataType) == 84);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 88);
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 96);

inline constexpr UINT32 kLoadedImageRevision = 0x1000;
inline constexpr EFI_GUID kLoadedImageProtocolGuid = {
    0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

}  // namespace sim
