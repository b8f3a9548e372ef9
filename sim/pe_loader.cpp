// The PE32+ loader: header validation, mapping, relocation and protection.
//
// Layout read here (offsets in bytes):
//
//   DOS header      0x00 u16 "MZ"               0x3C u32 offset of the PE signature
//   PE signature    "PE\0\0"
//   COFF header     0x00 u16 Machine            0x02 u16 NumberOfSections
//   (20 bytes)      0x08 u32 PointerToSymbolTable  0x0C u32 NumberOfSymbols
//                   0x10 u16 SizeOfOptionalHeader  0x12 u16 Characteristics
//   Optional header 0x00 u16 Magic (0x20B)      0x10 u32 AddressOfEntryPoint
//   (PE32+)         0x18 u64 ImageBase          0x20 u32 SectionAlignment
//                   0x24 u32 FileAlignment      0x38 u32 SizeOfImage
//                   0x3C u32 SizeOfHeaders      0x44 u16 Subsystem
//                   0x46 u16 DllCharacteristics 0x6C u32 NumberOfRvaAndSizes
//                   0x70 data directories, {u32 RVA, u32 size} each
//   Section header  0x00 name[8]  0x08 u32 VirtualSize  0x0C u32 VirtualAddress
//   (40 bytes)      0x10 u32 SizeOfRawData  0x14 u32 PointerToRawData  0x24 u32 Characteristics
//   Relocation block  u32 page RVA, u32 block size, then u16 entries: type << 12 | page offset
//   Symbol record   0x00 name[8] (or 0, string table offset)  0x08 u32 value
//   (18 bytes)      0x0C i16 section number  0x0E u16 type  0x10 u8 class  0x11 u8 aux count
#include "sim/pe_loader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "sim/firmware_internal.h"

namespace sim {

namespace {

using internal::HexText;

// Turns the bytes of a driver file into a mapped image with its final page protections.
// ParsePeImage checks the headers, sections, directories, entry point and relocations in that
// order, each step relying on limits set by the ones before, and throws ImageRefused at the first
// violation. MappedImage::Load starts from that result: it maps memory, copies headers and
// sections, applies relocations and only then drops write access. WalkRelocations serves both
// passes, first to check and count, then to patch. The symbols collected on the way let Describe
// name an address later.
constexpr std::size_t kDosHeaderSize = 0x40;
constexpr std::size_t kDosNewHeaderOffset = 0x3C;
constexpr std::size_t kCoffHeaderSize = 20;
constexpr std::size_t kOptionalHeaderFixedSize = 0x70;  // up to the data directories
constexpr std::size_t kSectionHeaderSize = 40;
constexpr std::size_t kSymbolSize = 18;
constexpr std::size_t kMaxSections = 96;
constexpr std::uint16_t kFileRelocsStripped = 0x0001;
constexpr std::uint16_t kSymbolTypeFunction = 0x20;
// The unit in which mprotect works, and so the smallest SectionAlignment that lets neighbouring
// sections have different protections.
constexpr std::size_t kPageSize = 0x1000;
// Larger images are refused rather than mapped: a driver is tens of KiB.
constexpr std::uint64_t kMaxImageSize = 64u << 20;
// Where images are mapped: a fixed address keeps the trace's addresses the same from run to
// run; below the pool arena (0x40000000), and far from a typical ImageBase.
constexpr std::uintptr_t kPreferredLoadBase = 0x20000000;

// The index must be below kDirectoryCount; there is no check here, and CheckDirectories stays
// within that bound.
const char* DirectoryName(std::size_t index) {
  static constexpr const char* kNames[kDirectoryCount] = {"export",
                                                          "import",
                                                          "resource",
                                                          "exception",
                                                          "security",
                                                          "base relocation",
                                                          "debug",
                                                          "architecture",
                                                          "global pointer",
                                                          "TLS",
                                                          "load configuration",
                                                          "bound import",
                                                          "import address table",
                                                          "delay import",
                                                          "CLR runtime",
                                                          "reserved"};
  return kNames[index];
}

// ABSOLUTE and DIR64 have no entry because WalkRelocations handles both before it asks for a name.
// Some numbers mean different things on different machines, hence the double name for 5.
const char* RelocationTypeName(unsigned type) {
  switch (type) {
    case 1:
      return "HIGH";
    case 2:
      return "LOW";
    case 3:
      return "HIGHLOW";
    case 4:
      return "HIGHADJ";
    case 5:
      return "MIPS_JMPADDR/ARM_MOV32";
    case 7:
      return "THUMB_MOV32";
    case 8:
      return "RISCV_LOW12S";
    case 9:
      return "MIPS_JMPADDR16";
    default:
      return "unknown";
  }
}

// Clearing the lowest set bit of a power of two leaves nothing: 0x1000 & 0xFFF is 0, while 0x1800
// & 0x17FF is 0x1000. Zero is excluded explicitly because it would pass that test, and the
// alignments checked here are later used as divisors.
bool IsPowerOfTwo(std::uint64_t value) {
  return value != 0 && (value & (value - 1)) == 0;
}

// The alignment must not be zero. 0x1234 rounded to 0x1000 gives 0x2000, and 0x2000 stays as it
// is. Callers pass values widened from 32 bits, so the addition cannot wrap.
std::uint64_t RoundUp(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// Every read of the file goes through here: a field outside the file is a refusal that says
// which field it was.
class FileReader {
 public:
  FileReader(std::span<const std::uint8_t> file, const std::string& name)
      : file_(file), name_(name) {}

  [[noreturn]] void Refuse(const std::string& what) const {
    throw ImageRefused(name_ + ": " + what);
  }

  void Require(std::uint64_t offset, std::uint64_t length, const std::string& what) const {
    // Subtracting from the size instead of adding offset and length avoids a wrap with huge
    // values. In a 0x1000-byte file, offset 0xFFC with length 8 fails because only 4 bytes are
    // left. The first test must come first, or the subtraction would underflow.
    if (offset > file_.size() || length > file_.size() - offset) {
      Refuse(what + " (file offset " + HexText(offset) + "+" + HexText(length) +
             ") lies beyond the end of the " + std::to_string(file_.size()) + "-byte file");
    }
  }
  std::uint8_t U8(std::uint64_t offset, const std::string& what) const {
    Require(offset, 1, what);
    return file_[offset];
  }
  std::uint16_t U16(std::uint64_t offset, const std::string& what) const {
    Require(offset, 2, what);
    return static_cast<std::uint16_t>(file_[offset] | file_[offset + 1] << 8);
  }
  std::uint32_t U32(std::uint64_t offset, const std::string& what) const {
    Require(offset, 4, what);
    std::uint32_t value = 0;
    // Starts at the highest byte, so the little-endian value comes out right on any host and the
    // offset needs no alignment.
    for (int i = 3; i >= 0; --i)
      value = value << 8 | file_[offset + i];
    return value;
  }
  std::uint64_t U64(std::uint64_t offset, const std::string& what) const {
    return U32(offset, what) | static_cast<std::uint64_t>(U32(offset + 4, what)) << 32;
  }
  std::span<const std::uint8_t> Bytes(std::uint64_t offset, std::uint64_t length,
                                      const std::string& what) const {
    Require(offset, length, what);
    return file_.subspan(offset, length);
  }
  std::size_t Size() const { return file_.size(); }

 private:
  std::span<const std::uint8_t> file_;
  // Held by reference, so the name must outlive the reader. The span does not own the file bytes
  // either.
  const std::string& name_;
};

std::string SectionName(std::span<const std::uint8_t> raw) {
  std::string name;
  // A name that fills all 8 bytes has no terminator, so the span's length ends the loop as well.
  for (std::uint8_t c : raw) {
    if (c == 0) break;
    name += static_cast<char>(c);
  }
  return name;
}

// The section holding an RVA range, or null.
const PeSection* SectionHolding(const PeImage& image, std::uint64_t rva, std::uint64_t length) {
  for (const PeSection& section : image.sections) {
    // Takes the larger of the two sizes, because a section may have zero-filled memory beyond its
    // file data or file padding beyond its memory size. ParseSections reserves space by the same
    // measure.
    const std::uint64_t size = std::max(section.virtualSize, section.rawSize);
    // Compares distances from the section start, so no sum can overflow. The whole range must fit
    // into one section; a range that runs over into the next one is not found.
    if (rva >= section.virtualAddress && rva - section.virtualAddress <= size &&
        length <= size - (rva - section.virtualAddress)) {
      return &section;
    }
  }
  return nullptr;
}

// The file offset of bytes at an RVA, when the section's file data holds all of them.
std::optional<std::uint64_t> FileOffsetOf(const PeImage& image, std::uint64_t rva,
                                          std::uint64_t length) {
  const PeSection* section = SectionHolding(image, rva, length);
  if (section == nullptr) return std::nullopt;
  const std::uint64_t inSection = rva - section->virtualAddress;
  // A range can be inside the section in memory and still have no bytes in the file. With
  // VirtualAddress 0x1000, raw size 0x200 and raw offset 0x400, RVA 0x1100 maps to file offset
  // 0x500, but RVA 0x1300 gives nullopt.
  if (inSection > section->rawSize || length > section->rawSize - inSection) return std::nullopt;
  return section->rawOffset + inSection;
}

// Fills the header fields of the image and hands back where the section and symbol tables are. The
// symbol table position is passed on unchecked, since ReadSymbols tests it and tolerates a bad
// one.
void ParseHeaders(const FileReader& in, PeImage& image, std::uint64_t* sectionTable,
                  std::uint16_t* sectionCount, std::uint64_t* symbolTable,
                  std::uint32_t* symbolCount) {
  if (in.Size() < kDosHeaderSize) {
    in.Refuse("truncated: " + std::to_string(in.Size()) +
              " bytes cannot hold the 64-byte DOS header");
  }
  if (in.U16(0, "DOS signature") != 0x5A4D) in.Refuse("no DOS header (signature is not \"MZ\")");
  // The offset comes from the file and may be anything up to 32 bits. Widening it to 64 bits keeps
  // the additions below from wrapping, so a wild value ends in a refused read.
  const std::uint64_t pe = in.U32(kDosNewHeaderOffset, "PE header offset");
  if (in.U32(pe, "PE signature") != 0x00004550) {
    in.Refuse("no PE signature (\"PE\\0\\0\") at offset " + HexText(pe));
  }
  const std::uint64_t coff = pe + 4;
  in.Require(coff, kCoffHeaderSize, "COFF header");
  image.machine = in.U16(coff, "Machine");
  if (image.machine != kPeMachineX64) {
    in.Refuse("machine " + HexText(image.machine) + " is not x86-64 (0x8664)");
  }
  *sectionCount = in.U16(coff + 2, "NumberOfSections");
  *symbolTable = in.U32(coff + 8, "PointerToSymbolTable");
  *symbolCount = in.U32(coff + 12, "NumberOfSymbols");
  const std::uint16_t optionalSize = in.U16(coff + 16, "SizeOfOptionalHeader");
  image.fileCharacteristics = in.U16(coff + 18, "Characteristics");

  const std::uint64_t opt = coff + kCoffHeaderSize;
  image.magic = in.U16(opt, "optional header magic");
  if (image.magic != kPe32PlusMagic) {
    in.Refuse("optional header magic " + HexText(image.magic) + " is not PE32+ (0x20B)");
  }
  // The minimum covers the fixed fields up to NumberOfRvaAndSizes at 0x6C, so none of the reads
  // below can run into the section table.
  if (optionalSize < kOptionalHeaderFixedSize) {
    in.Refuse("SizeOfOptionalHeader " + HexText(optionalSize) + " is below the PE32+ minimum 0x70");
  }
  in.Require(opt, optionalSize, "optional header");
  image.entryPointRva = in.U32(opt + 0x10, "AddressOfEntryPoint");
  image.imageBase = in.U64(opt + 0x18, "ImageBase");
  image.sectionAlignment = in.U32(opt + 0x20, "SectionAlignment");
  image.fileAlignment = in.U32(opt + 0x24, "FileAlignment");
  image.sizeOfImage = in.U32(opt + 0x38, "SizeOfImage");
  image.sizeOfHeaders = in.U32(opt + 0x3C, "SizeOfHeaders");
  image.subsystem = in.U16(opt + 0x44, "Subsystem");
  image.dllCharacteristics = in.U16(opt + 0x46, "DllCharacteristics");
  const std::uint32_t directoryCount = in.U32(opt + 0x6C, "NumberOfRvaAndSizes");

  if (image.subsystem != kSubsystemBootServiceDriver) {
    in.Refuse("subsystem " + std::to_string(image.subsystem) +
              " is not an EFI boot service driver (11)");
  }
  if (!IsPowerOfTwo(image.fileAlignment) || image.fileAlignment < 0x200 ||
      image.fileAlignment > 0x10000) {
    in.Refuse("FileAlignment " + HexText(image.fileAlignment) +
              " is not a power of two from 0x200 to 0x10000");
  }
  // Must come before the SizeOfImage test, which divides by this value and would fault on zero.
  if (!IsPowerOfTwo(image.sectionAlignment) || image.sectionAlignment < kPageSize) {
    in.Refuse("SectionAlignment " + HexText(image.sectionAlignment) +
              " is not a power of two of at least the 4 KiB page, so sections cannot be "
              "protected apart");
  }
  // The multiple matters because Load maps and protects whole alignment units: with
  // SectionAlignment 0x1000, a size of 0x5000 passes and 0x5800 is refused.
  if (image.sizeOfImage == 0 || image.sizeOfImage % image.sectionAlignment != 0 ||
      image.sizeOfImage > kMaxImageSize) {
    in.Refuse("SizeOfImage " + HexText(image.sizeOfImage) +
              " is not a non-zero multiple of SectionAlignment up to " + HexText(kMaxImageSize));
  }
  // Each directory takes 8 bytes, so 16 of them need an optional header of at least 0x70 + 0x80 =
  // 0xF0 bytes.
  if (directoryCount > kDirectoryCount ||
      kOptionalHeaderFixedSize + 8ull * directoryCount > optionalSize) {
    in.Refuse("NumberOfRvaAndSizes " + std::to_string(directoryCount) +
              " does not fit the optional header");
  }
  for (std::size_t i = 0; i < kDirectoryCount; ++i) {
    // Directories the file does not declare become size 0, which the later checks read as absent,
    // so they can index the whole array without knowing the count.
    image.directories[i] = {};
    if (i >= directoryCount) continue;
    image.directories[i].rva = in.U32(opt + kOptionalHeaderFixedSize + 8 * i, "data directory");
    image.directories[i].size =
        in.U32(opt + kOptionalHeaderFixedSize + 8 * i + 4, "data directory");
  }

  *sectionTable = opt + optionalSize;
  if (*sectionCount == 0 || *sectionCount > kMaxSections) {
    in.Refuse("NumberOfSections " + std::to_string(*sectionCount) + " is not 1 to 96");
  }
  const std::uint64_t headersEnd = *sectionTable + kSectionHeaderSize * *sectionCount;
  in.Require(*sectionTable, kSectionHeaderSize * *sectionCount, "section table");
  // Load copies SizeOfHeaders bytes from the file into the mapping without another check, so the
  // value must stay within both. The lower bound makes the copied part include the whole section
  // table.
  if (image.sizeOfHeaders < headersEnd || image.sizeOfHeaders > in.Size() ||
      image.sizeOfHeaders > image.sizeOfImage) {
    in.Refuse("SizeOfHeaders " + HexText(image.sizeOfHeaders) + " does not cover the headers (" +
              HexText(headersEnd) + " bytes) within the file and SizeOfImage");
  }
}

void ParseSections(const FileReader& in, PeImage& image, std::uint64_t table, std::uint16_t count) {
  // First RVA the next section may use. Headers of 0x400 bytes with alignment 0x1000 put the first
  // section at 0x1000 or above, so no section shares a page with the headers.
  std::uint64_t nextFree = RoundUp(image.sizeOfHeaders, image.sectionAlignment);
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::uint64_t at = table + kSectionHeaderSize * i;
    PeSection section;
    section.name = SectionName(in.Bytes(at, 8, "section name"));
    section.virtualSize = in.U32(at + 0x08, "VirtualSize");
    section.virtualAddress = in.U32(at + 0x0C, "VirtualAddress");
    section.rawSize = in.U32(at + 0x10, "SizeOfRawData");
    section.rawOffset = in.U32(at + 0x14, "PointerToRawData");
    section.characteristics = in.U32(at + 0x24, "section characteristics");
    const std::string label = "section " + std::to_string(i) + " \"" + section.name + "\"";

    if ((section.characteristics & kSectionWrite) != 0 &&
        (section.characteristics & kSectionExecute) != 0) {
      in.Refuse(label + " is both writable and executable");
    }
    // Demanding ascending addresses rules out overlap with one comparison per section. A file that
    // lists its sections in another order is refused, even if they would not overlap.
    if (section.virtualAddress % image.sectionAlignment != 0 || section.virtualAddress < nextFree) {
      in.Refuse(label + " at RVA " + HexText(section.virtualAddress) +
                " is not aligned to SectionAlignment above the headers and the section before");
    }
    const std::uint64_t memorySize = std::max(section.virtualSize, section.rawSize);
    // An empty section still takes one alignment unit, because Load protects at least that much.
    // At RVA 0x1000 with virtual size 0x1800 and raw size 0x200, the end is 0x1000 + 0x2000 =
    // 0x3000.
    const std::uint64_t end =
        std::uint64_t{section.virtualAddress} +
        RoundUp(std::max<std::uint64_t>(memorySize, 1), image.sectionAlignment);
    if (end > image.sizeOfImage) {
      in.Refuse(label + " (RVA " + HexText(section.virtualAddress) + "+" + HexText(memorySize) +
                ") extends beyond SizeOfImage " + HexText(image.sizeOfImage));
    }
    // A section without file data, such as zero-initialised variables, may carry any raw offset,
    // since nothing is read from it.
    if (section.rawSize != 0) {
      if (section.rawOffset % image.fileAlignment != 0) {
        in.Refuse(label + " data at file offset " + HexText(section.rawOffset) +
                  " is not aligned to FileAlignment");
      }
      // Widened to 64 bits so that a large offset plus size cannot wrap to a small sum. Load
      // relies on this when it copies the section.
      if (std::uint64_t{section.rawOffset} + section.rawSize > in.Size()) {
        in.Refuse(label + " data (file offset " + HexText(section.rawOffset) + "+" +
                  HexText(section.rawSize) + ") lies beyond the end of the " +
                  std::to_string(in.Size()) + "-byte file");
      }
    }
    nextFree = end;
    image.sections.push_back(section);
  }
}

// Needs the sections already parsed, because it looks up directory RVAs in them. Apart from the
// bounds, it refuses directories that would need work this loader does not do.
void CheckDirectories(const FileReader& in, PeImage& image) {
  for (std::size_t i = 0; i < kDirectoryCount; ++i) {
    const PeDataDirectory& d = image.directories[i];
    if (d.size == 0) continue;
    // The security directory alone holds a file offset, not an RVA.
    if (i == kDirectorySecurity) {
      in.Require(d.rva, d.size, "security directory");
      continue;
    }
    if (SectionHolding(image, d.rva, d.size) == nullptr) {
      in.Refuse(std::string(DirectoryName(i)) + " directory (RVA " + HexText(d.rva) + "+" +
                HexText(d.size) + ") lies outside every section");
    }
  }
  const PeDataDirectory& imports = image.directories[kDirectoryImport];
  if (imports.size != 0) {
    // Name the first DLL the image wants: a boot-service driver gets everything through the
    // system table and links against nothing.
    std::string dll = "an unnamed DLL";
    // An import descriptor is 20 bytes with the RVA of the DLL name at offset 12. If the
    // descriptor or the name has no file data, the placeholder stays, and the image is refused
    // either way.
    if (std::optional<std::uint64_t> at = FileOffsetOf(image, imports.rva, 20)) {
      const std::uint32_t nameRva = in.U32(*at + 12, "import descriptor");
      if (std::optional<std::uint64_t> name = FileOffsetOf(image, nameRva, 1)) {
        std::string text;
        // Stops at the terminator, at the end of the file or after 64 characters, so a missing
        // terminator neither floods the message nor replaces it with a read error.
        for (std::uint64_t p = *name;
             p < in.Size() && in.U8(p, "DLL name") != 0 && text.size() < 64; ++p)
          text += static_cast<char>(in.U8(p, "DLL name"));
        if (!text.empty()) dll = "\"" + text + "\"";
      }
    }
    in.Refuse("imports from " + dll + ": a boot-service driver links against nothing");
  }
  if (image.directories[kDirectoryTls].size != 0) {
    in.Refuse("has a TLS directory: firmware runs no thread-local storage callbacks");
  }
  if (image.directories[kDirectoryBoundImport].size != 0) {
    in.Refuse("has a bound import directory: a boot-service driver links against nothing");
  }
  if (image.directories[kDirectoryDelayImport].size != 0) {
    in.Refuse("has a delay import directory: a boot-service driver links against nothing");
  }
}

void CheckEntryPoint(const FileReader& in, const PeImage& image) {
  // A length of 1 demands a real byte at the entry point. An RVA of 0 is refused as well, because
  // it falls in the headers, below the first section.
  const PeSection* section = SectionHolding(image, image.entryPointRva, 1);
  if (section == nullptr || (section->characteristics & kSectionExecute) == 0) {
    in.Refuse("entry point RVA " + HexText(image.entryPointRva) +
              " is not inside an executable section");
  }
}

// Walks the relocation blocks; `apply` is called with the RVA of each DIR64 target.
template <typename Apply>
void WalkRelocations(const FileReader& in, const PeImage& image, Apply apply) {
  const PeDataDirectory& d = image.directories[kDirectoryBaseRelocation];
  if (d.size == 0) return;
  // Asks for the whole directory at once, so the loop below can add offsets to one file position
  // instead of translating each RVA.
  const std::optional<std::uint64_t> start = FileOffsetOf(image, d.rva, d.size);
  if (!start) in.Refuse("base relocation directory is not backed by file data");
  std::uint64_t offset = 0;
  while (offset < d.size) {
    if (d.size - offset < 8) in.Refuse("base relocation block header is cut off");
    const std::uint32_t page = in.U32(*start + offset, "relocation block");
    const std::uint32_t blockSize = in.U32(*start + offset + 4, "relocation block");
    // A size of at least 8 guarantees that the loop advances; zero would repeat the same block
    // forever. The upper bound keeps the entries inside the directory.
    if (blockSize < 8 || blockSize % 2 != 0 || blockSize > d.size - offset) {
      in.Refuse("base relocation block at RVA " + HexText(d.rva + offset) + " has size " +
                HexText(blockSize));
    }
    for (std::uint64_t e = 8; e + 2 <= blockSize; e += 2) {
      const std::uint16_t entry = in.U16(*start + offset + e, "relocation entry");
      // The top 4 bits are the type and the low 12 the offset in the page: entry 0xA018 in the
      // block for page 0x2000 has type 10 and target 0x2018.
      const unsigned type = entry >> 12;
      const std::uint64_t target = std::uint64_t{page} + (entry & 0xFFF);
      // These entries only pad a block to its alignment and have no target, so they are skipped
      // before the range check.
      if (type == kRelocationAbsolute) continue;
      if (type != kRelocationDir64) {
        in.Refuse("unsupported base relocation type " + std::to_string(type) + " (" +
                  RelocationTypeName(type) + ") at RVA " + HexText(target));
      }
      // A target is 8 bytes wide. This bound is what lets Load write through the RVA without a
      // check of its own.
      if (target + 8 > image.sizeOfImage) {
        in.Refuse("DIR64 relocation at RVA " + HexText(target) + " lies beyond SizeOfImage");
      }
      apply(target);
    }
    offset += blockSize;
  }
}

// Function symbols of the COFF symbol table, when the image keeps one (lld-link /debug:symtab).
// A malformed table is ignored: symbols only name places in fault reports.
std::vector<PeSymbol> ReadSymbols(std::span<const std::uint8_t> file, const PeImage& image,
                                  std::uint64_t table, std::uint32_t count) {
  std::vector<PeSymbol> symbols;
  // The count is widened before the multiplication, so a huge one cannot wrap and slip past the
  // size test. The table position is a file offset, not an RVA.
  if (table == 0 || count == 0 || table > file.size() ||
      std::uint64_t{count} * kSymbolSize > file.size() - table) {
    return symbols;
  }
  // The string table follows the last symbol record directly.
  const std::uint64_t strings = table + std::uint64_t{count} * kSymbolSize;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* s = file.data() + table + std::uint64_t{i} * kSymbolSize;
    const std::uint32_t value = s[8] | s[9] << 8 | s[10] << 16 | std::uint32_t{s[11]} << 24;
    const auto section = static_cast<std::int16_t>(s[12] | s[13] << 8);
    const std::uint16_t type = static_cast<std::uint16_t>(s[14] | s[15] << 8);
    const std::uint8_t aux = s[17];
    // Section numbers start at 1; zero and negative ones mark undefined, absolute and debug
    // symbols, which have no address in the image. The mask drops the low four bits, the base
    // type, so a function passes whatever its return type.
    if (section >= 1 && static_cast<std::size_t>(section) <= image.sections.size() &&
        (type & 0xF0) == kSymbolTypeFunction) {
      std::string name;
      // Four zero bytes mean that the name is longer than 8 characters and the next four hold its
      // offset in the string table. An offset past the end of the file gives an empty name.
      if (s[0] == 0 && s[1] == 0 && s[2] == 0 && s[3] == 0) {
        const std::uint64_t at =
            strings + (s[4] | s[5] << 8 | s[6] << 16 | std::uint64_t{s[7]} << 24);
        for (std::uint64_t p = at; p < file.size() && file[p] != 0; ++p)
          name += static_cast<char>(file[p]);
      } else {
        name = SectionName(std::span<const std::uint8_t>(s, 8));
      }
      // The value counts from the section start: 0x40 in a section at RVA 0x1000 becomes 0x1040.
      symbols.push_back({name, image.sections[section - 1].virtualAddress + value});
    }
    // Auxiliary records have the size of a symbol but another layout, so they must be stepped
    // over, also for symbols that were not kept. A symbol at index 5 with one of them continues at
    // 7.
    i += aux;
  }
  // Describe stops at the first symbol above its address and so depends on this order.
  std::sort(symbols.begin(), symbols.end(),
            [](const PeSymbol& a, const PeSymbol& b) { return a.rva < b.rva; });
  return symbols;
}

// "?TableAdd@@YA_KPEAE@Z" -> "TableAdd", "?Run@Hooks@@..." -> "Hooks::Run": enough of the
// MSVC decoration to name a function in a report.
std::string ReadableName(const std::string& decorated) {
  if (decorated.empty() || decorated[0] != '?') return decorated;
  // The double @ ends the qualified name; what follows encodes the type and is dropped. Without it
  // the name is returned unchanged, as are undecorated C names.
  const std::size_t end = decorated.find("@@");
  if (end == std::string::npos) return decorated;
  std::vector<std::string> parts;
  std::size_t from = 1;
  while (from < end) {
    std::size_t at = decorated.find('@', from);
    if (at == std::string::npos || at > end) at = end;
    parts.push_back(decorated.substr(from, at - from));
    from = at + 1;
  }
  std::string name;
  // The decoration lists the innermost name first, so the parts are joined from the back.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it)
    name += (name.empty() ? "" : "::") + *it;
  return name.empty() ? decorated : name;
}

// Returns writable, zeroed memory that does not overlap the range at `avoid`, or MAP_FAILED, never
// null. Tries 16 addresses in steps of 16 MiB, from 0x20000000 to 0x2F000000. Even the largest
// accepted image, 64 MiB at the last one, ends at 0x33000000, below the pool arena.
void* MapBelow4GiB(std::size_t size, std::uint64_t avoid) {
  for (std::uintptr_t candidate = kPreferredLoadBase; candidate < kPreferredLoadBase + 0x10000000;
       candidate += 0x1000000) {
    if (internal::RangesOverlap(candidate, size, avoid, size)) continue;
    void* wanted = reinterpret_cast<void*>(candidate);
    // MAP_FIXED_NOREPLACE fails when the range is taken, where plain MAP_FIXED would silently
    // replace what is mapped there.
    void* mapped = mmap(wanted, size, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (mapped == wanted) return mapped;
    // A kernel that does not know the flag treats the address as a hint and may map elsewhere;
    // that mapping is released before the next try.
    if (mapped != MAP_FAILED) munmap(mapped, size);
  }
  // Last resort when the fixed candidates are taken: the kernel picks a low address, so the
  // addresses in a trace may then differ between runs.
  void* mapped =
      mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (mapped != MAP_FAILED &&
      internal::RangesOverlap(reinterpret_cast<std::uintptr_t>(mapped), size, avoid, size)) {
    munmap(mapped, size);
    return MAP_FAILED;
  }
  return mapped;
}

int Protection(std::uint32_t characteristics) {
  int protection = PROT_NONE;
  if ((characteristics & kSectionRead) != 0) protection |= PROT_READ;
  if ((characteristics & kSectionWrite) != 0) protection |= PROT_WRITE;
  if ((characteristics & kSectionExecute) != 0) protection |= PROT_EXEC;
  return protection;
}

}  // namespace

// Works on the file bytes alone and maps nothing, so an image can be inspected without being
// loaded. What it returns has passed the checks on which Load's unchecked copies depend.
PeImage ParsePeImage(std::span<const std::uint8_t> file, const std::string& name) {
  const FileReader in(file, name);
  PeImage image{};
  std::uint64_t sectionTable = 0;
  std::uint16_t sectionCount = 0;
  std::uint64_t symbolTable = 0;
  std::uint32_t symbolCount = 0;
  ParseHeaders(in, image, &sectionTable, &sectionCount, &symbolTable, &symbolCount);
  ParseSections(in, image, sectionTable, sectionCount);
  CheckDirectories(in, image);
  CheckEntryPoint(in, image);
  // Without this test such a file would look like one that needs no relocation, and its absolute
  // addresses would still point at ImageBase after loading.
  if ((image.fileCharacteristics & kFileRelocsStripped) != 0) {
    in.Refuse("its relocations are stripped, so it cannot be loaded away from ImageBase " +
              HexText(image.imageBase));
  }
  image.dir64Relocations = 0;
  // A trial walk that only counts. It also checks the entries, so the walk in Load over the same
  // bytes meets nothing to refuse.
  WalkRelocations(in, image, [&](std::uint64_t) { ++image.dir64Relocations; });
  // Comes after the sections are parsed, since symbol addresses are built from theirs.
  image.symbols = ReadSymbols(file, image, symbolTable, symbolCount);
  return image;
}

// Takes over the mapping at `base`: the destructor releases it, using the SizeOfImage from these
// headers.
MappedImage::MappedImage(std::string name, PeImage headers, std::uint64_t base)
    : name_(std::move(name)), headers_(std::move(headers)), base_(base) {}

std::unique_ptr<MappedImage> MappedImage::Load(std::span<const std::uint8_t> file,
                                               const std::string& name) {
  PeImage headers = ParsePeImage(file, name);
  void* mapped = MapBelow4GiB(headers.sizeOfImage, headers.imageBase);
  if (mapped == MAP_FAILED) {
    throw ImageRefused(name + ": no room below 4 GiB for " + HexText(headers.sizeOfImage) +
                       " bytes away from ImageBase " + HexText(headers.imageBase));
  }
  const auto base = reinterpret_cast<std::uintptr_t>(mapped);
  auto* memory = static_cast<std::uint8_t*>(mapped);
  // From here on the object owns the mapping, so an exception in a later step unmaps it. The
  // headers have been moved into it, which is why the rest reads them through `h`.
  std::unique_ptr<MappedImage> image(new MappedImage(name, std::move(headers), base));
  const PeImage& h = image->headers_;

  // Headers, then each section's file data; the rest of the mapping stays zero.
  std::memcpy(memory, file.data(), h.sizeOfHeaders);
  for (const PeSection& section : h.sections) {
    // File data is padded to FileAlignment, so raw size 0x200 with virtual size 0x1A4 copies only
    // 0x1A4 bytes. With virtual size 0x1800, 0x200 bytes are copied and the rest stays zero. A
    // virtual size of 0 means that the raw size counts.
    const std::uint32_t copied =
        section.virtualSize == 0 ? section.rawSize : std::min(section.rawSize, section.virtualSize);
    if (copied != 0)
      std::memcpy(memory + section.virtualAddress, file.data() + section.rawOffset, copied);
  }
  // Unsigned arithmetic wraps as intended when the image moves down. From ImageBase 0x180000000 to
  // 0x20000000 the delta is 0xFFFFFFFEA0000000, and a stored 0x180001040 plus that gives
  // 0x20001040.
  const std::uint64_t delta = base - h.imageBase;
  // Must run while the whole mapping is still writable, because targets may lie in sections that
  // become read-only below.
  WalkRelocations(FileReader(file, name), h, [&](std::uint64_t rva) {
    std::uint64_t value;
    // Copied through a local because a target need not be aligned to 8 bytes.
    std::memcpy(&value, memory + rva, sizeof value);
    value += delta;
    std::memcpy(memory + rva, &value, sizeof value);
  });

  // Headers and gaps read-only; each section as its characteristics say (never W and X, which
  // the parse refused).
  if (mprotect(memory, h.sizeOfImage, PROT_READ) != 0) {
    throw ImageRefused(name + ": mprotect failed: " + std::strerror(errno));
  }
  for (const PeSection& section : h.sections) {
    // The same rounding as in ParseSections, so the call covers all pages of the section and none
    // of the next one.
    const std::uint64_t size =
        RoundUp(std::max<std::uint64_t>(std::max(section.virtualSize, section.rawSize), 1),
                h.sectionAlignment);
    if (mprotect(memory + section.virtualAddress, size, Protection(section.characteristics)) != 0) {
      throw ImageRefused(name + ": mprotect of section \"" + section.name +
                         "\" failed: " + std::strerror(errno));
    }
  }
  return image;
}

// Pointers into the image, its entry point included, are invalid after this.
MappedImage::~MappedImage() {
  munmap(reinterpret_cast<void*>(base_), headers_.sizeOfImage);
}

// Expects an address inside the image, since one below `base_` would wrap to a huge RVA. With
// Hooks::Run at RVA 0x1000, the address base + 0x1024 gives "RVA 0x1024 (Hooks::Run+0x24)".
std::string MappedImage::Describe(std::uint64_t address) const {
  const std::uint64_t rva = address - base_;
  std::string text = "RVA " + HexText(rva);
  const PeSymbol* best = nullptr;
  for (const PeSymbol& symbol : headers_.symbols) {
    // Keeps the last symbol at or below the address. Symbols carry no size, so the name is the
    // nearest function before the address, not proof that the address lies within it. Before the
    // first symbol only the RVA is printed.
    if (symbol.rva > rva) break;
    best = &symbol;
  }
  if (best != nullptr) {
    text += " (" + ReadableName(best->name);
    if (rva != best->rva) text += "+" + HexText(rva - best->rva);
    text += ")";
  }
  return text;
}

// Finds the running program through the /proc link and lets the overload look next to it; if the
// link cannot be read, the path set at build time is used.
std::string DriverImagePath() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string(SMBIOS_DRIVER_IMAGE_PATH) : DriverImagePath(program.string());
}

std::string DriverImagePath(const std::string& program) {
  std::error_code error;
  // For a program /opt/sim/bin/run this becomes /opt/sim/share/smbios-driver/smbios-driver.efi
  // once normalised.
  const std::filesystem::path installed = std::filesystem::path(program).parent_path() / ".." /
                                          "share" / "smbios-driver" / "smbios-driver.efi";
  if (std::filesystem::is_regular_file(installed, error)) return installed.lexically_normal();
  // This path is returned without checking that it exists; ReadImageFile reports it if it does
  // not.
  return SMBIOS_DRIVER_IMAGE_PATH;
}

std::vector<std::uint8_t> ReadImageFile(const std::string& path) {
  std::error_code error;
  // The error_code overloads do not throw, so a path that cannot be examined also ends as
  // ImageRefused, like the other failures here.
  if (!std::filesystem::exists(path, error)) {
    throw ImageRefused(path + ": cannot read the image: no such file");
  }
  // Tested before opening because a directory can be opened as a stream on Linux and would only
  // fail on reading, with a less clear reason.
  if (!std::filesystem::is_regular_file(path, error)) {
    throw ImageRefused(path + ": cannot read the image: not a regular file");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ImageRefused(path + ": cannot read the image: " + std::strerror(errno));
  // The extra parentheses keep this from being parsed as a function declaration. An empty file
  // gives an empty vector, which ParsePeImage refuses as too short for the DOS header.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  if (in.bad()) throw ImageRefused(path + ": cannot read the image: a read failed");
  return bytes;
}

}  // namespace sim
