// PI firmware volumes: the writer used by tests and tools, and the checking reader behind the
// simulated EFI_FIRMWARE_VOLUME2_PROTOCOL. The layout is drawn in firmware_volume.h.
//
// The writer produces one volume of the FFS2 file system with erase polarity 1: free space and
// padding between files are 0xFF, file states are stored inverted, every file is 8-byte aligned
// and every section 4-byte aligned from the start of the volume.
//
// The reader trusts nothing: it checks each field before it relies on it, and every read is
// preceded by a check that the bytes lie inside the image.
#include "sim/firmware_volume.h"

#include <algorithm>
#include <stdexcept>

#include "driver/platform/byte_access.h"
#include "sim/firmware.h"
#include "sim/firmware_internal.h"

namespace sim {
namespace {

using internal::HexText;

// EFI_FIRMWARE_VOLUME_HEADER (ZeroVector at 0x00 is not used)
constexpr std::size_t kFvFileSystemGuid = 0x10;
constexpr std::size_t kFvLength = 0x20;
constexpr std::size_t kFvSignature = 0x28;
constexpr std::size_t kFvAttributes = 0x2C;
constexpr std::size_t kFvHeaderLength = 0x30;
constexpr std::size_t kFvChecksum = 0x32;
constexpr std::size_t kFvExtHeaderOffset = 0x34;
constexpr std::size_t kFvRevision = 0x37;
constexpr std::size_t kFvBlockMap = 0x38;
// An entry is a 32-bit block count followed by a 32-bit block size. With two entries the written
// header ends at 0x38 + 2 * 8 = 0x48, which is also the shortest header the reader accepts.
constexpr std::size_t kFvBlockMapEntrySize = 8;
// One block-map run plus the {0, 0} terminator.
constexpr std::size_t kFvWrittenHeaderLength = kFvBlockMap + 2 * kFvBlockMapEntrySize;

constexpr std::uint32_t kFvSignatureValue = 0x4856465F;  // "_FVH"
constexpr std::uint8_t kFvRevisionValue = 2;
// Volumes are padded to a multiple of this, so the block count in the block map is an exact
// quotient.
constexpr std::size_t kFvBlockSize = 0x1000;

// EFI_FVB_ATTRIBUTES_2
constexpr std::uint32_t kFvb2ReadDisabledCap = 0x00000001;
constexpr std::uint32_t kFvb2ReadEnabledCap = 0x00000002;
constexpr std::uint32_t kFvb2ReadStatus = 0x00000004;
constexpr std::uint32_t kFvb2WriteDisabledCap = 0x00000008;
constexpr std::uint32_t kFvb2WriteEnabledCap = 0x00000010;
constexpr std::uint32_t kFvb2WriteStatus = 0x00000020;
constexpr std::uint32_t kFvb2StickyWrite = 0x00000200;
constexpr std::uint32_t kFvb2MemoryMapped = 0x00000400;
constexpr std::uint32_t kFvb2ErasePolarity = 0x00000800;
// The value is 0xE3F. The reader looks only at the erase polarity bit and ignores the capability
// and status bits.
constexpr std::uint32_t kWrittenAttributes =
    kFvb2ReadDisabledCap | kFvb2ReadEnabledCap | kFvb2ReadStatus | kFvb2WriteDisabledCap |
    kFvb2WriteEnabledCap | kFvb2WriteStatus | kFvb2StickyWrite | kFvb2MemoryMapped |
    kFvb2ErasePolarity;

// EFI_FIRMWARE_FILE_SYSTEM2_GUID 8C8CE578-8A3D-4F1C-9935-896185C32DD3
constexpr EFI_GUID kFfs2Guid = {
    0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};

// EFI_FFS_FILE_HEADER
constexpr std::size_t kFileName = 0x00;
constexpr std::size_t kFileHeaderChecksum = 0x10;
constexpr std::size_t kFileDataChecksum = 0x11;
constexpr std::size_t kFileType = 0x12;
constexpr std::size_t kFileAttributes = 0x13;
constexpr std::size_t kFileSize = 0x14;
constexpr std::size_t kFileState = 0x17;
constexpr std::size_t kFileHeaderSize = 0x18;
constexpr std::size_t kFileAlignment = 8;

constexpr std::uint8_t kFileTypePad = 0xF0;
constexpr std::uint8_t kFfsAttribLargeFile = 0x01;
constexpr std::uint8_t kFfsAttribChecksum = 0x40;
constexpr std::uint8_t kFfsFixedChecksum = 0xAA;

// EFI_FFS_FILE_STATE bits, as they read with erase polarity 0.
constexpr std::uint8_t kFileHeaderConstruction = 0x01;
constexpr std::uint8_t kFileHeaderValid = 0x02;
constexpr std::uint8_t kFileDataValid = 0x04;
constexpr std::uint8_t kFileMarkedForUpdate = 0x08;
constexpr std::uint8_t kFileDeleted = 0x10;
// StateBit starts its scan at this bit, so a higher state bit added here would go unseen until
// that start moves as well.
constexpr std::uint8_t kFileHeaderInvalid = 0x20;

// EFI_COMMON_SECTION_HEADER
constexpr std::size_t kSectionSize = 0x00;
constexpr std::size_t kSectionType = 0x03;
constexpr std::size_t kSectionHeaderSize = 0x04;
constexpr std::size_t kSectionAlignment = 4;
constexpr std::size_t kSubtypeGuidSize = 16;

constexpr std::uint32_t kMax24 = 0xFFFFFF;  // also the escape to an extended size

// Works for any non-zero alignment, not just powers of two. An aligned value stays as it is: with
// alignment 8, 0x48 gives 0x48 and 0x49 gives 0x50.
std::size_t AlignUp(std::size_t value, std::size_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// Touches exactly three bytes, because the byte after a 24-bit size belongs to another field: the
// section type at 0x03 or the file state at 0x17.
std::uint32_t ReadU24(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16);
}

// Bits 24 and up are dropped silently, so the callers refuse sizes of kMax24 or more before they
// get here.
void WriteU24(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
}

// The first three fields are stored little-endian and Data4 in its own order, so kFfs2Guid begins
// with the bytes 78 E5 8C 8C 3D 8A 1C 4F.
void WriteGuid(std::uint8_t* p, const EFI_GUID& guid) {
  WriteU32(p, guid.Data1);
  WriteU16(p + 4, guid.Data2);
  WriteU16(p + 6, guid.Data3);
  for (int i = 0; i < 8; ++i)
    p[8 + i] = guid.Data4[i];
}

EFI_GUID ReadGuid(const std::uint8_t* p) {
  EFI_GUID guid{ReadU32(p), ReadU16(p + 4), ReadU16(p + 6), {}};
  for (int i = 0; i < 8; ++i)
    guid.Data4[i] = p[8 + i];
  return guid;
}

std::uint8_t Sum8(const std::uint8_t* p, std::size_t n) {
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < n; ++i)
    sum = static_cast<std::uint8_t>(sum + p[i]);
  return sum;
}

// A trailing odd byte is left out of the sum, which is why ReadHeader rejects an odd header length
// before it calls this.
std::uint16_t Sum16(const std::uint8_t* p, std::size_t n) {
  std::uint16_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2)
    sum = static_cast<std::uint16_t>(sum + ReadU16(p + i));
  return sum;
}

// The header checksum is taken with State and IntegrityCheck.File counted as zero.
std::uint8_t FileHeaderSum(const std::uint8_t* header) {
  // Subtracting the two bytes modulo 256 equals summing with them at zero. The state can therefore
  // change later without a new header checksum. For a finished header the result must be 0.
  return static_cast<std::uint8_t>(Sum8(header, kFileHeaderSize) - header[kFileDataChecksum] -
                                   header[kFileState]);
}

// ---- Writer ---------------------------------------------------------------------------------

Bytes SectionBytes(const FvSection& section) {
  const std::size_t size = kSectionHeaderSize + section.body.size();
  // A size of exactly 0xFFFFFF is refused too, since that value in the field announces an extended
  // size. The largest section written is 0xFFFFFE bytes, header included.
  if (size >= kMax24) {
    throw std::length_error("firmware volume writer: section of " + HexText(size) +
                            " bytes needs an extended size, which is not supported");
  }
  Bytes bytes(size);
  WriteU24(bytes.data() + kSectionSize, static_cast<std::uint32_t>(size));
  bytes[kSectionType] = section.type;
  std::copy(section.body.begin(), section.body.end(), bytes.begin() + kSectionHeaderSize);
  return bytes;
}

Bytes FileBytes(const FvFile& file) {
  // The header space is reserved first and filled in last, when the total size is known. Its 0x18
  // bytes are a multiple of 4 and files start on 8-byte boundaries, so aligning sections within
  // the file also aligns them within the volume.
  Bytes bytes(kFileHeaderSize, 0);
  for (const FvSection& section : file.sections) {
    // Padding between sections belongs to the file and is zero.
    bytes.resize(AlignUp(bytes.size(), kSectionAlignment), 0);
    // For example, a 5-byte body makes a 9-byte section that ends at 0x21, so the next section
    // starts at 0x24. Nothing is padded after the last section, and the file size ends with its
    // last byte.
    const Bytes sectionBytes = SectionBytes(section);
    bytes.insert(bytes.end(), sectionBytes.begin(), sectionBytes.end());
  }
  if (bytes.size() >= kMax24) {
    throw std::length_error("firmware volume writer: file " + GuidText(file.name) + " of " +
                            HexText(bytes.size()) +
                            " bytes needs a large-file header, which is not supported");
  }
  std::uint8_t* header = bytes.data();
  WriteGuid(header + kFileName, file.name);
  header[kFileType] = file.type;
  header[kFileAttributes] = 0;  // no FFS_ATTRIB_CHECKSUM: the data checksum is the fixed 0xAA
  WriteU24(header + kFileSize, static_cast<std::uint32_t>(bytes.size()));
  // Name, type, attributes and size must be in place by now, and the checksum byte itself must
  // still be zero. A sum of 0x3C stores 0xC4, and the two add up to 0x100, which is zero in a
  // byte.
  header[kFileHeaderChecksum] = static_cast<std::uint8_t>(0x100 - FileHeaderSum(header));
  header[kFileDataChecksum] = kFfsFixedChecksum;
  // Erase polarity 1 stores the state inverted: constructed, header valid, data valid.
  header[kFileState] =
      static_cast<std::uint8_t>(~(kFileHeaderConstruction | kFileHeaderValid | kFileDataValid));
  return bytes;
}

// Needs the volume at its final, block-aligned size, because the length and the block count come
// from volume.size(). It overwrites the first 0x48 bytes, which the caller has to keep free of
// files.
void WriteVolumeHeader(Bytes& volume) {
  std::uint8_t* header = volume.data();
  // Clearing first matters for the checksum: it is summed over the whole header while its own
  // field is still zero.
  std::fill(header, header + kFvWrittenHeaderLength, 0);
  WriteGuid(header + kFvFileSystemGuid, kFfs2Guid);
  WriteU64(header + kFvLength, volume.size());
  WriteU32(header + kFvSignature, kFvSignatureValue);
  WriteU32(header + kFvAttributes, kWrittenAttributes);
  WriteU16(header + kFvHeaderLength, static_cast<std::uint16_t>(kFvWrittenHeaderLength));
  WriteU16(header + kFvExtHeaderOffset, 0);
  header[kFvRevision] = kFvRevisionValue;
  // A volume of 0x3000 bytes is described as 3 blocks of 0x1000.
  WriteU32(header + kFvBlockMap, static_cast<std::uint32_t>(volume.size() / kFvBlockSize));
  WriteU32(header + kFvBlockMap + 4, static_cast<std::uint32_t>(kFvBlockSize));
  // The terminating {0, 0} entry is already zero.
  WriteU16(header + kFvChecksum,
           static_cast<std::uint16_t>(0x10000 - Sum16(header, kFvWrittenHeaderLength)));
}

// ---- Reader ---------------------------------------------------------------------------------

class VolumeReader {
 public:
  // Both arguments are kept by reference or pointer and must outlive the reader. A null error just
  // drops the message.
  VolumeReader(const Bytes& image, std::string* error) : image_(image), error_(error) {}

  // Walks the files from the end of the header until free space or the volume end. On failure
  // *files may already hold the files read before the bad one, so ParseFirmwareVolume passes a
  // local vector.
  bool Read(std::vector<FvFile>* files) {
    if (!ReadHeader()) return false;
    std::size_t offset = AlignUp(headerLength_, kFileAlignment);
    while (offset < volumeEnd_) {
      // Free space runs to the volume end; a byte written there is not part of any file.
      if (IsErased(offset, std::min(kFileHeaderSize, volumeEnd_ - offset))) {
        // An erased run as long as a file header, or as long as what is left of the volume, ends
        // the file list. No file is looked for after it.
        return CheckFreeSpace(offset);
      }
      // Zero can stand for failure because a real next offset lies beyond the volume header, which
      // is at least 0x48 bytes long.
      const std::size_t next = ReadFile(offset, files);
      if (next == 0) return false;
      offset = next;
    }
    return true;
  }

 private:
  // Returns false so that a check can report and leave in one statement. ReadFile returns an
  // offset instead and follows the call with return 0.
  bool Fail(const std::string& message) {
    if (error_ != nullptr) *error_ = message;
    return false;
  }

  bool ReadHeader() {
    const std::size_t size = image_.size();
    // This one check covers the fixed fields read below, all of which lie under 0x48.
    if (size < kFvWrittenHeaderLength) {
      return Fail("volume header at 0x0: the image has " + HexText(size) +
                  " bytes, fewer than a volume header (" + HexText(kFvWrittenHeaderLength) + ")");
    }
    const std::uint8_t* h = image_.data();
    if (ReadU32(h + kFvSignature) != kFvSignatureValue) {
      return Fail("volume header at " + HexText(kFvSignature) + ": signature " +
                  HexText(ReadU32(h + kFvSignature)) + " is not \"_FVH\"");
    }
    const EFI_GUID fileSystem = ReadGuid(h + kFvFileSystemGuid);
    if (!(fileSystem == kFfs2Guid)) {
      return Fail("volume header at " + HexText(kFvFileSystemGuid) + ": file system " +
                  GuidText(fileSystem) + " is not FFS2");
    }
    headerLength_ = ReadU16(h + kFvHeaderLength);
    // These bounds must hold before the checksum: a length beyond the image would make Sum16 read
    // past its end, and an odd one would leave a byte unsummed.
    if (headerLength_ < kFvWrittenHeaderLength || headerLength_ % 2 != 0 || headerLength_ > size) {
      return Fail("volume header at " + HexText(kFvHeaderLength) + ": header length " +
                  HexText(headerLength_) + " is odd, shorter than " +
                  HexText(kFvWrittenHeaderLength) + " or longer than the image (" + HexText(size) +
                  ")");
    }
    if (Sum16(h, headerLength_) != 0) {
      return Fail("volume header at " + HexText(kFvChecksum) + ": checksum " +
                  HexText(ReadU16(h + kFvChecksum)) + " does not make the header sum to zero");
    }
    // Compared at 64 bits before it is narrowed to size_t. The image may be longer than the
    // volume, and bytes after the volume length are not examined.
    const std::uint64_t fvLength = ReadU64(h + kFvLength);
    if (fvLength > size || fvLength < headerLength_) {
      return Fail("volume header at " + HexText(kFvLength) + ": volume length " +
                  HexText(fvLength) + " does not fit the image (" + HexText(size) +
                  ") or is shorter than the header");
    }
    volumeEnd_ = static_cast<std::size_t>(fvLength);
    // From here on this value decides what counts as free space and whether file states are read
    // inverted.
    erased_ = (ReadU32(h + kFvAttributes) & kFvb2ErasePolarity) != 0 ? 0xFF : 0x00;
    return true;
  }

  bool CheckFreeSpace(std::size_t offset) {
    for (std::size_t at = offset; at < volumeEnd_; ++at) {
      if (image_[at] != erased_) {
        return Fail("free space at " + HexText(offset) + ": byte " + HexText(image_[at]) + " at " +
                    HexText(at) + " is not erased");
      }
    }
    return true;
  }

  bool IsErased(std::size_t offset, std::size_t length) const {
    // Does no bounds check of its own. Read clamps the length to the volume end before calling.
    for (std::size_t i = 0; i < length; ++i) {
      if (image_[offset + i] != erased_) return false;
    }
    return true;
  }

  // Reads the file at `offset`; returns the offset of the next file, or 0 on failure.
  std::size_t ReadFile(std::size_t offset, std::vector<FvFile>* files) {
    const std::string where = "file header at " + HexText(offset) + ": ";
    // Reached when the tail is too short for a header yet not erased. The subtraction cannot wrap,
    // because Read calls this only with an offset below the volume end.
    if (volumeEnd_ - offset < kFileHeaderSize) {
      Fail(where + "only " + HexText(volumeEnd_ - offset) +
           " bytes remain before the volume end (" + HexText(volumeEnd_) + ")");
      return 0;
    }
    const std::uint8_t* header = image_.data() + offset;
    // Checked before the attributes, size and state are used, so a damaged header is reported as
    // such and not as a strange size.
    if (FileHeaderSum(header) != 0) {
      Fail(where + "header checksum " + HexText(header[kFileHeaderChecksum]) +
           " does not make the header sum to zero");
      return 0;
    }
    if ((header[kFileAttributes] & kFfsAttribLargeFile) != 0) {
      Fail(where + "large files (attribute 0x01) are not supported");
      return 0;
    }
    const std::size_t fileSize = ReadU24(header + kFileSize);
    // Comparing with the bytes left avoids adding an unchecked size to the offset. The lower bound
    // also ensures that the walk moves forward with each file.
    if (fileSize < kFileHeaderSize || fileSize > volumeEnd_ - offset) {
      Fail(where + "size " + HexText(fileSize) + " is shorter than the header or runs past the " +
           "volume end (" + HexText(volumeEnd_) + ")");
      return 0;
    }
    const std::uint8_t state =
        erased_ == 0xFF ? static_cast<std::uint8_t>(~header[kFileState]) : header[kFileState];
    // Computed before the state is judged, since deleted and pad files still take up space to step
    // over. It can land up to 7 bytes past the volume end, which simply ends the loop in Read.
    const std::size_t next = AlignUp(offset + fileSize, kFileAlignment);
    // A deleted file is skipped without checking its data, but its header checksum and size have
    // already had to be valid.
    if (StateBit(state) == kFileDeleted) return next;
    // A file marked for update still holds valid data, so it is listed like an ordinary one.
    if (StateBit(state) != kFileDataValid && StateBit(state) != kFileMarkedForUpdate) {
      Fail(where + "state " + HexText(header[kFileState]) + " is not that of a valid file");
      return 0;
    }
    if (!CheckDataChecksum(header, fileSize, where)) return 0;
    const std::uint8_t type = header[kFileType];
    // Pad files must pass the data checksum too, but they are not reported to the caller.
    if (type == kFileTypePad) return next;
    FvFile file;
    file.name = ReadGuid(header + kFileName);
    file.type = type;
    // A raw file holds bytes, not sections.
    if (type != kFvFileTypeRaw &&
        !ReadSections(offset + kFileHeaderSize, offset + fileSize, &file.sections)) {
      return 0;
    }
    // Added only once all its sections have been read. A raw file is added with an empty section
    // list.
    files->push_back(std::move(file));
    return next;
  }

  // The most significant state bit set is the file's state.
  static std::uint8_t StateBit(std::uint8_t state) {
    // Bits are set as a file moves through its life, so the highest one tells the current state.
    // The writer's 0xF8 is inverted to 0x07, where 0x20, 0x10 and 0x08 are clear and 0x04, data
    // valid, is returned. Bits above 0x20 are ignored.
    for (std::uint8_t bit = kFileHeaderInvalid; bit != 0;
         bit = static_cast<std::uint8_t>(bit >> 1)) {
      if ((state & bit) != 0) return bit;
    }
    return 0;
  }

  bool CheckDataChecksum(const std::uint8_t* header, std::size_t fileSize,
                         const std::string& where) {
    if ((header[kFileAttributes] & kFfsAttribChecksum) == 0) {
      if (header[kFileDataChecksum] != kFfsFixedChecksum) {
        return Fail(where + "data checksum " + HexText(header[kFileDataChecksum]) +
                    " is not 0xAA, though the file has no checksum attribute");
      }
      return true;
    }
    // Covers the bytes after the header plus the stored checksum. A body that sums to 0x30 needs
    // 0xD0 to reach zero.
    const std::uint8_t sum = static_cast<std::uint8_t>(
        Sum8(header + kFileHeaderSize, fileSize - kFileHeaderSize) + header[kFileDataChecksum]);
    if (sum != 0) {
      return Fail(where + "data checksum " + HexText(header[kFileDataChecksum]) +
                  " does not make the file data sum to zero");
    }
    return true;
  }

  // Offsets count from the start of the image, so alignment is relative to the volume. Sections
  // nested inside a body are not opened, and a file with nothing after its header yields no
  // sections.
  bool ReadSections(std::size_t offset, std::size_t fileEnd, std::vector<FvSection>* sections) {
    while (offset < fileEnd) {
      const std::string where = "section header at " + HexText(offset) + ": ";
      if (fileEnd - offset < kSectionHeaderSize) {
        return Fail(where + "only " + HexText(fileEnd - offset) +
                    " bytes remain before the file end (" + HexText(fileEnd) + ")");
      }
      const std::uint8_t* header = image_.data() + offset;
      const std::size_t size = ReadU24(header + kSectionSize);
      const std::uint8_t type = header[kSectionType];
      // Tested before the bounds below, which would otherwise report the escape value as a bad
      // size in a smaller file.
      if (size == kMax24) return Fail(where + "extended section sizes are not supported");
      if (size < kSectionHeaderSize || size > fileEnd - offset) {
        return Fail(where + "size " + HexText(size) +
                    " is shorter than the header or runs past the " + "file end (" +
                    HexText(fileEnd) + ")");
      }
      // The GUID is left at the front of the body, where FreeformSubtypeGuidSection puts it. The
      // smallest such section is 4 + 16 = 0x14 bytes.
      if (type == EFI_SECTION_FREEFORM_SUBTYPE_GUID &&
          size < kSectionHeaderSize + kSubtypeGuidSize) {
        return Fail(where + "size " + HexText(size) +
                    " leaves no room for the sub-type GUID of a " + "type 0x18 section");
      }
      FvSection section;
      section.type = type;
      section.body.assign(header + kSectionHeaderSize, header + size);
      sections->push_back(std::move(section));
      // After a last section with an unaligned end this can pass fileEnd by up to 3 bytes. The
      // loop then stops, and the missing padding is no error.
      offset = AlignUp(offset + size, kSectionAlignment);
    }
    return true;
  }

  const Bytes& image_;
  std::string* error_;
  std::size_t headerLength_ = 0;
  std::size_t volumeEnd_ = 0;
  std::uint8_t erased_ = 0xFF;
};

}  // namespace

FvSection FreeformSubtypeGuidSection(const EFI_GUID& subtype, const Bytes& data) {
  FvSection section;
  section.type = EFI_SECTION_FREEFORM_SUBTYPE_GUID;
  // Sized once and filled in place (growing it with insert trips GCC 12's -Warray-bounds).
  section.body.resize(kSubtypeGuidSize + data.size());
  WriteGuid(section.body.data(), subtype);
  std::copy(data.begin(), data.end(), section.body.begin() + kSubtypeGuidSize);
  return section;
}

// The body is stored as given and is not checked against the type.
FvSection RawSection(std::uint8_t type, const Bytes& data) {
  return FvSection{type, data};
}

// The body is UTF-16LE with a terminating zero, which the resize has already supplied: "AB"
// becomes 41 00 42 00 00 00.
FvSection UserInterfaceSection(const std::u16string& name) {
  FvSection section;
  section.type = kSectionUserInterface;
  section.body.resize(2 * (name.size() + 1), 0);
  for (std::size_t i = 0; i < name.size(); ++i)
    WriteU16(section.body.data() + 2 * i, static_cast<std::uint16_t>(name[i]));
  return section;
}

// Lays the files out in the order given and lets the std::length_error of an oversized file or
// section through. An empty list still gives one 0x1000-byte block holding just the header.
Bytes BuildFirmwareVolume(const std::vector<FvFile>& files) {
  Bytes volume(kFvWrittenHeaderLength, 0);
  for (const FvFile& file : files) {
    // The gap of up to 7 bytes before a file is filled as erased flash. The first file needs none,
    // since 0x48 is already a multiple of 8.
    volume.resize(AlignUp(volume.size(), kFileAlignment), 0xFF);
    const Bytes fileBytes = FileBytes(file);
    volume.insert(volume.end(), fileBytes.begin(), fileBytes.end());
  }
  // Whole blocks, the rest erased.
  volume.resize(AlignUp(volume.size(), kFvBlockSize), 0xFF);
  // Comes last because it records the final size. Until then the first 0x48 bytes are only a
  // placeholder.
  WriteVolumeHeader(volume);
  return volume;
}

// All or nothing: *files is replaced only when the whole volume parses, and keeps its old content
// on failure. Pass null for files to validate only. *error is written only on failure.
bool ParseFirmwareVolume(const Bytes& image, std::vector<FvFile>* files, std::string* error) {
  std::vector<FvFile> parsed;
  VolumeReader reader(image, error);
  if (!reader.Read(&parsed)) return false;
  if (files != nullptr) *files = std::move(parsed);
  return true;
}

}  // namespace sim
