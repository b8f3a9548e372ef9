// Firmware volumes: the writer's output against the PI layout, the reader's rejection of
// malformed images, and EFI_FIRMWARE_VOLUME2_PROTOCOL.ReadSection. What UEFIExtract makes of
// the writer's volumes is tested with the tools (tests/tools/image_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>

#include "driver/platform/byte_access.h"
#include "sim/firmware.h"
#include "sim/firmware_volume.h"

namespace {

using sim::Bytes;
using sim::FvFile;
using sim::FvSection;
using sim::operator==;

constexpr EFI_GUID kOtherFile = {
    0x5B1C7E60, 0x3D0A, 0x4E8B, {0x9A, 0x41, 0x22, 0x6F, 0x0C, 0x73, 0xB8, 0x15}};
constexpr EFI_GUID kEmptyFile = {
    0x0E4F3A21, 0x77C2, 0x4B90, {0x8D, 0x16, 0x5E, 0xA0, 0x31, 0xC4, 0x9F, 0x02}};
// Not a file of ThreeFiles, so looking it up there must fail. Other tests use it to name a pad
// file and the single file of a second volume.
constexpr EFI_GUID kAbsentFile = {
    0x6A0D2F9E, 0x1B43, 0x4C57, {0xA2, 0x88, 0x04, 0x9B, 0xE7, 0x5D, 0x30, 0x6C}};
// Heads a section in two different files of ThreeFiles, so a reader that ignored the file name
// could return the wrong data.
constexpr EFI_GUID kSubtype1 = {
    0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
constexpr EFI_GUID kSubtype2 = {
    0xAAAAAAAA, 0xBBBB, 0xCCCC, {0xDD, 0xDD, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}};
constexpr std::uint8_t kRaw = 0x19;  // EFI_SECTION_RAW

// Copies the characters without the terminating null.
Bytes Text(const char* text) {
  return Bytes(text, text + std::strlen(text));
}

// The body ReadSection returns for a 0x18 section: the sub-type GUID, then the data.
Bytes SubtypeBody(const EFI_GUID& subtype, const Bytes& data) {
  // Builds the whole section and keeps its body, which leaves out the 4-byte section header just
  // as ReadSection does.
  return sim::FreeformSubtypeGuidSection(subtype, data).body;
}

// The table file holds a raw section first, so no wanted section is the file's first one.
std::vector<FvFile> ThreeFiles() {
  // Raw and 0x18 sections alternate in the first file, so an instance number differs from the
  // position: 0x18 instance 1 is the fourth section. The last file has no sections and is a header
  // alone.
  return {
      {kTableImageFileGuid,
       sim::kFvFileTypeFreeform,
       {sim::RawSection(kRaw, {0xA1}), sim::FreeformSubtypeGuidSection(kSubtype1, Text("first")),
        sim::RawSection(kRaw, {0xA2, 0xA3}),
        sim::FreeformSubtypeGuidSection(kSubtype2, Text("second"))}},
      {kOtherFile,
       sim::kFvFileTypeFreeform,
       {sim::FreeformSubtypeGuidSection(kSubtype1, Text("other"))}},
      {kEmptyFile, sim::kFvFileTypeFreeform, {}},
  };
}

// Offsets in BuildFirmwareVolume(OneFile()): the header is 0x48 bytes (one block-map run and
// the terminator), the file follows at once, its first section (size 7) after the 24-byte file
// header, the 0x18 section 4-byte aligned after that.
std::vector<FvFile> OneFile() {
  return {{kTableImageFileGuid,
           sim::kFvFileTypeFreeform,
           {sim::RawSection(kRaw, {1, 2, 3}),
            sim::FreeformSubtypeGuidSection(kSubtype1, Text("hello"))}}};
}
// 0x48 is already a multiple of 8, the alignment of files, so no padding comes before the file.
constexpr std::size_t kFile = 0x48;
// 0x48 plus the 0x18-byte file header.
constexpr std::size_t kRawSectionAt = 0x60;
// The raw section takes 4 header bytes and 3 data bytes, 0x60 to 0x66, and the next multiple of 4
// is 0x68. This section has 4 + 16 + 5 = 25 bytes and ends at 0x81, so free space begins at the
// next multiple of 8, 0x88.
constexpr std::size_t kSubtypeSectionAt = 0x68;
constexpr std::size_t kVolumeSize = 0x1000;

// Writes the 24-bit little-endian size used by file and section headers; bits above the 24th are
// dropped.
void SetU24(Bytes& image, std::size_t at, std::uint32_t value) {
  image[at] = static_cast<std::uint8_t>(value);
  image[at + 1] = static_cast<std::uint8_t>(value >> 8);
  image[at + 2] = static_cast<std::uint8_t>(value >> 16);
}

// Recomputes a file's header checksum after an edit, so the edit is what the reader meets.
void FixFileHeader(Bytes& image, std::size_t file) {
  // The checksum byte is itself part of the sum, so it is cleared first.
  image[file + 0x10] = 0;
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < 0x18; ++i) {
    // Leaves out the data checksum at 0x11 and the state at 0x17, which the header checksum
    // doesn't cover. Edits to those two bytes therefore need no repair.
    if (i != 0x11 && i != 0x17) sum = static_cast<std::uint8_t>(sum + image[file + i]);
  }
  // Brings the byte sum to zero modulo 0x100. A sum of 0 gives 0x100, which the cast turns into 0.
  image[file + 0x10] = static_cast<std::uint8_t>(0x100 - sum);
}

// Does for the volume header what FixFileHeader does for a file, with 16-bit words: the checksum
// at 0x32 brings the sum of all header words to zero.
void FixVolumeHeader(Bytes& image) {
  WriteU16(&image[0x32], 0);
  std::uint16_t sum = 0;
  // The length is taken from the image, so it must be even and lie within the buffer when this is
  // called.
  for (std::size_t i = 0; i < ReadU16(&image[0x30]); i += 2) {
    sum = static_cast<std::uint16_t>(sum + ReadU16(&image[i]));
  }
  WriteU16(&image[0x32], static_cast<std::uint16_t>(0x10000 - sum));
}

// Returns the offset of the first match, or the image size if there is none. A file header begins
// with its name, so for a file's GUID this is the offset of the file.
std::size_t Find(const Bytes& image, const EFI_GUID& guid) {
  std::uint8_t bytes[16];
  std::memcpy(bytes, &guid, sizeof bytes);
  const auto at = std::search(image.begin(), image.end(), std::begin(bytes), std::end(bytes));
  return static_cast<std::size_t>(at - image.begin());
}

// A copy in a block of exactly its size, so that AddressSanitizer sees any read past the end.
Bytes Exact(const Bytes& image, std::size_t length) {
  // The length must not be greater than the image's size.
  return Bytes(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(length));
}

// ---- Writer -----------------------------------------------------------------------------------

TEST(FirmwareVolumeWriter, LaysOutTheVolumeAsPiDescribes) {
  const Bytes image = sim::BuildFirmwareVolume(ThreeFiles());
  ASSERT_EQ(image.size() % 0x1000, 0u);
  EXPECT_EQ(ReadU64(&image[0x20]), image.size());           // FvLength
  EXPECT_EQ(ReadU32(&image[0x28]), 0x4856465Fu);            // "_FVH"
  EXPECT_NE(ReadU32(&image[0x2C]) & 0x800, 0u);             // erase polarity 1
  // 0x38 bytes of fixed fields and two 8-byte block-map entries: the single run and the zero
  // terminator.
  EXPECT_EQ(ReadU16(&image[0x30]), 0x48);                   // HeaderLength
  EXPECT_EQ(image[0x37], 2);                                // Revision
  EXPECT_EQ(ReadU32(&image[0x38]), image.size() / 0x1000);  // NumBlocks
  EXPECT_EQ(ReadU32(&image[0x3C]), 0x1000u);                // Length
  EXPECT_EQ(ReadU64(&image[0x40]), 0u);                     // {0, 0}
  std::uint16_t headerSum = 0;
  // Adds the 36 words of the header with the checksum included, so a correct header sums to zero.
  for (std::size_t i = 0; i < 0x48; i += 2)
    headerSum = static_cast<std::uint16_t>(headerSum + ReadU16(&image[i]));
  EXPECT_EQ(headerSum, 0);

  // Walks the files by their own sizes, as a reader would, and checks at each step that the
  // expected name stands there.
  std::size_t file = 0x48;
  for (const FvFile& expected : ThreeFiles()) {
    ASSERT_EQ(file % 8, 0u);
    EXPECT_EQ(Find(image, expected.name), file);
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < 0x18; ++i) {
      if (i != 0x11 && i != 0x17) sum = static_cast<std::uint8_t>(sum + image[file + i]);
    }
    EXPECT_EQ(sum, 0) << "header checksum of the file at " << file;
    EXPECT_EQ(image[file + 0x11], 0xAA);  // no FFS_ATTRIB_CHECKSUM: fixed data checksum
    EXPECT_EQ(image[file + 0x13], 0x00);
    EXPECT_EQ(image[file + 0x17], 0xF8);  // constructed, header valid, data valid, inverted
    // The size counts the file header too, so the last file, which has no sections, has size 0x18.
    const std::size_t size =
        image[file + 0x14] | image[file + 0x15] << 8 | image[file + 0x16] << 16;
    // Rounds up to the next multiple of 8. The first file ends at 0xA6, so the second begins at
    // 0xA8.
    const std::size_t next = (file + size + 7) / 8 * 8;
    // Gaps between files hold the erased value, which is 0xFF at erase polarity 1.
    for (std::size_t i = file + size; i < next; ++i)
      EXPECT_EQ(image[i], 0xFF) << i;
    file = next;
  }
  for (std::size_t i = file; i < image.size(); ++i)
    ASSERT_EQ(image[i], 0xFF) << "free space at " << i;
}

// Compares names, types and section bodies after a round trip. Offsets and padding are left to the
// layout test, since a writer and reader that shared a mistake would still agree here.
TEST(FirmwareVolumeWriter, ReaderGetsBackWhatWasWritten) {
  std::vector<FvFile> files;
  std::string error;
  ASSERT_TRUE(sim::ParseFirmwareVolume(sim::BuildFirmwareVolume(ThreeFiles()), &files, &error))
      << error;
  const std::vector<FvFile> expected = ThreeFiles();
  ASSERT_EQ(files.size(), expected.size());
  for (std::size_t f = 0; f < files.size(); ++f) {
    EXPECT_TRUE(files[f].name == expected[f].name);
    EXPECT_EQ(files[f].type, expected[f].type);
    ASSERT_EQ(files[f].sections.size(), expected[f].sections.size());
    for (std::size_t s = 0; s < files[f].sections.size(); ++s) {
      EXPECT_EQ(files[f].sections[s].type, expected[f].sections[s].type);
      EXPECT_EQ(files[f].sections[s].body, expected[f].sections[s].body);
    }
  }
}

// ---- Reader -----------------------------------------------------------------------------------

struct MalformedCase {
  const char* name;
  // Edits a fresh copy of a good volume in place; it may also change its length.
  std::function<void(Bytes&)> damage;
  const char* where;  // the start of the message: the structure and its offset
};

TEST(FirmwareVolumeReader, RejectsMalformedImagesSayingWhatAndWhere) {
  // An edit inside a checksummed header is followed by a repair of the checksum, except where the
  // checksum is the point. Section headers lie outside both checksums and need none. The message
  // for stray bytes gives the start of the free space, 0x88, and not the position of the changed
  // byte.
  const MalformedCase cases[] = {
      {"empty image", [](Bytes& v) { v.clear(); }, "volume header at 0x0"},
      {"truncated header", [](Bytes& v) { v.resize(0x30); }, "volume header at 0x0"},
      {"bad signature", [](Bytes& v) { v[0x28] = 'X'; }, "volume header at 0x28"},
      {"not FFS2",
       [](Bytes& v) {
         // Changes the file system GUID. Without the repair on the next line, the checksum would
         // be wrong too and could be what the reader reports.
         v[0x10] ^= 1;
         FixVolumeHeader(v);
       },
       "volume header at 0x10"},
      {"bad header checksum", [](Bytes& v) { v[0x32] ^= 1; }, "volume header at 0x32"},
      {"header length past the image", [](Bytes& v) { WriteU16(&v[0x30], 0x2000); },
       "volume header at 0x30"},
      {"image shorter than FvLength", [](Bytes& v) { v.resize(0x800); }, "volume header at 0x20"},
      {"file header checksum", [](Bytes& v) { v[kFile + 0x10] ^= 1; }, "file header at 0x48"},
      {"file size past the volume end",
       [](Bytes& v) {
         SetU24(v, kFile + 0x14, 0xFFFF00);
         FixFileHeader(v, kFile);
       },
       "file header at 0x48"},
      {"file size below its header",
       [](Bytes& v) {
         // 0x10 is less than the 0x18 bytes of the header itself.
         SetU24(v, kFile + 0x14, 0x10);
         FixFileHeader(v, kFile);
       },
       "file header at 0x48"},
      {"large file",
       [](Bytes& v) {
         // Sets the large-file attribute, which marks a header form this reader turns down.
         v[kFile + 0x13] = 0x01;
         FixFileHeader(v, kFile);
       },
       "file header at 0x48"},
      {"data checksum not 0xAA", [](Bytes& v) { v[kFile + 0x11] = 0x00; }, "file header at 0x48"},
      {"file under construction", [](Bytes& v) { v[kFile + 0x17] = 0xFE; }, "file header at 0x48"},
      {"section size past its file", [](Bytes& v) { SetU24(v, kSubtypeSectionAt, 0x40); },
       "section header at 0x68"},
      {"section size below its header", [](Bytes& v) { SetU24(v, kRawSectionAt, 2); },
       "section header at 0x60"},
      {"extended section size", [](Bytes& v) { SetU24(v, kRawSectionAt, 0xFFFFFF); },
       "section header at 0x60"},
      {"0x18 section too short for its GUID", [](Bytes& v) { SetU24(v, kSubtypeSectionAt, 0x10); },
       "section header at 0x68"},
      {"stray bytes in the free space", [](Bytes& v) { v[kVolumeSize - 8] = 0x00; },
       "free space at 0x88"},
  };
  const Bytes good = sim::BuildFirmwareVolume(OneFile());
  // The offsets used by the cases hold for a volume of this size, so a change in layout is caught
  // before they are applied.
  ASSERT_EQ(good.size(), kVolumeSize);
  for (const MalformedCase& c : cases) {
    Bytes damaged = good;
    c.damage(damaged);
    // A vector made smaller by resize keeps its old block, in which a read past the end would go
    // unseen; the copy has none to spare.
    const Bytes image = Exact(damaged, damaged.size());
    std::vector<FvFile> files;
    std::string error;
    EXPECT_FALSE(sim::ParseFirmwareVolume(image, &files, &error)) << c.name;
    // Searching backwards from position 0 can match at the start alone, so this checks that the
    // message begins with the expected place.
    EXPECT_EQ(error.rfind(c.where, 0), 0u) << c.name << ": " << error;
    // A refused volume must hand over no files, not even those read before the fault.
    EXPECT_TRUE(files.empty()) << c.name;
  }
}

// Every truncation and every single-byte corruption of the used area either parses or fails
// with a message; AddressSanitizer proves that no read leaves the image.
TEST(FirmwareVolumeReader, SurvivesEveryTruncationAndByteCorruption) {
  const Bytes good = sim::BuildFirmwareVolume(OneFile());
  // Every length here is below FvLength, so each attempt has to fail. Passing a null file list
  // shows that a caller may ask for the verdict alone.
  for (std::size_t length = 0; length < good.size(); ++length) {
    std::string error;
    ASSERT_FALSE(sim::ParseFirmwareVolume(Exact(good, length), nullptr, &error)) << length;
    ASSERT_FALSE(error.empty()) << length;
  }
  // Goes 8 bytes past 0x88, so the beginning of the free space is covered as well.
  for (std::size_t at = 0; at < 0x90; ++at) {
    for (std::uint8_t value : {0x00, 0xFF, 0x7F}) {
      Bytes damaged = good;
      damaged[at] = value;
      std::vector<FvFile> files;
      std::string error;
      // Some changes are harmless, such as writing the value already there or altering section
      // data, so success is accepted and a failure must explain itself.
      if (!sim::ParseFirmwareVolume(Exact(damaged, damaged.size()), &files, &error)) {
        ASSERT_FALSE(error.empty()) << at;
      }
    }
  }
}

TEST(FirmwareVolumeReader, SkipsPadAndDeletedFiles) {
  std::vector<FvFile> written = ThreeFiles();
  // The type 0xF0 marks padding. The file goes first, so the reader has to step over it to reach
  // the others.
  written.insert(written.begin(), FvFile{kAbsentFile, 0xF0, {}});  // a pad file
  Bytes image = sim::BuildFirmwareVolume(written);
  const std::size_t other = Find(image, kOtherFile);
  // State bits are stored inverted at erase polarity 1: 0x17 becomes 0xE8, where a valid file has
  // 0xF8. The header checksum doesn't cover this byte, so it stays correct.
  image[other + 0x17] = static_cast<std::uint8_t>(~0x17);  // EFI_FILE_DELETED set, inverted
  std::vector<FvFile> files;
  std::string error;
  ASSERT_TRUE(sim::ParseFirmwareVolume(image, &files, &error)) << error;
  // Four files were written; the pad file and the deleted one are left out.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(files[0].name == kTableImageFileGuid);
  EXPECT_TRUE(files[1].name == kEmptyFile);
}

// ---- ReadSection ------------------------------------------------------------------------------

class ReadSectionTest : public testing::Test {
 protected:
  // Installs the three-file volume and fetches its protocol, so every test begins with volume_
  // ready to use.
  ReadSectionTest() {
    const EFI_HANDLE handle = firmware_.AddFirmwareVolume(sim::BuildFirmwareVolume(ThreeFiles()));
    volume_ = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL*>(
        firmware_.FindProtocol(handle, kFirmwareVolume2ProtocolGuid));
  }

  // A null buffer asks ReadSection to allocate one, which the caller then owns and frees with
  // Release. The size and authentication status start with values no test expects, so a call that
  // fails to set them is noticed.
  EFI_STATUS Read(const EFI_GUID& name, std::uint8_t type, UINTN instance) {
    buffer_ = nullptr;
    size_ = 0x5A5A;
    authentication_ = 0xFFFFFFFF;
    return volume_->ReadSection(volume_, &name, type, instance, &buffer_, &size_, &authentication_);
  }

  // Returns the buffer to the pool it was allocated from and clears the pointer.
  void Release() {
    firmware_.SystemTable()->BootServices->FreePool(buffer_);
    buffer_ = nullptr;
  }

  sim::Firmware firmware_;
  EFI_FIRMWARE_VOLUME2_PROTOCOL* volume_ = nullptr;
  VOID* buffer_ = nullptr;
  UINTN size_ = 0;
  UINT32 authentication_ = 0;
};

struct SectionCase {
  const char* name;
  EFI_GUID file;
  std::uint8_t type;
  // Counted from zero among the sections of the wanted type.
  UINTN instance;
  EFI_STATUS status;
  Bytes body;  // expected contents on success
};

TEST_F(ReadSectionTest, FindsTheInstanceOfTheTypeInTheNamedFile) {
  const SectionCase cases[] = {
      {"0x18 #0, second in its file", kTableImageFileGuid, 0x18, 0, EFI_SUCCESS,
       SubtypeBody(kSubtype1, Text("first"))},
      {"0x18 #1, counted among 0x18 only", kTableImageFileGuid, 0x18, 1, EFI_SUCCESS,
       SubtypeBody(kSubtype2, Text("second"))},
      {"raw #1, counted among raw only", kTableImageFileGuid, kRaw, 1, EFI_SUCCESS, {0xA2, 0xA3}},
      {"0x18 in the second file", kOtherFile, 0x18, 0, EFI_SUCCESS,
       SubtypeBody(kSubtype1, Text("other"))},
      {"instance past the last of the type", kTableImageFileGuid, 0x18, 2, EFI_NOT_FOUND, {}},
      {"type the file lacks", kOtherFile, kRaw, 0, EFI_NOT_FOUND, {}},
      {"file without sections", kEmptyFile, 0x18, 0, EFI_NOT_FOUND, {}},
      {"absent file", kAbsentFile, 0x18, 0, EFI_NOT_FOUND, {}},
  };
  for (const SectionCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Read(c.file, c.type, c.instance), c.status);
    EXPECT_EQ(firmware_.Trace().back().service, "ReadSection");
    EXPECT_EQ(firmware_.Trace().back().status, c.status);
    // A failed lookup must allocate nothing and leave the buffer pointer null, so there is nothing
    // to release.
    if (c.status != EFI_SUCCESS) {
      EXPECT_EQ(buffer_, nullptr);
      EXPECT_TRUE(firmware_.OutstandingBlocks().empty());
      continue;
    }
    ASSERT_EQ(size_, c.body.size());
    EXPECT_EQ(
        Bytes(static_cast<std::uint8_t*>(buffer_), static_cast<std::uint8_t*>(buffer_) + size_),
        c.body);
    EXPECT_EQ(authentication_, 0u);
    // Looks up the pool's own record of the buffer, to check who allocated it, with which memory
    // type and at what size.
    const std::optional<sim::PoolBlock> block = firmware_.BlockAt(buffer_);
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->origin, "ReadSection");
    EXPECT_EQ(block->type, EfiBootServicesData);
    EXPECT_EQ(block->size, c.body.size());
    // Has to come before the next round, because Read overwrites the pointer and the block would
    // stay outstanding.
    Release();
    EXPECT_TRUE(firmware_.OutstandingBlocks().empty());
  }
}

// The detail text must identify the file, the type and the instance, which together say what was
// asked for.
TEST_F(ReadSectionTest, TracesTheFileTypeAndInstance) {
  Read(kTableImageFileGuid, 0x18, 1);
  const sim::TraceEntry& entry = firmware_.Trace().back();
  EXPECT_NE(entry.detail.find("TableImageFile"), std::string::npos) << entry.detail;
  EXPECT_NE(entry.detail.find("type 0x18"), std::string::npos) << entry.detail;
  EXPECT_NE(entry.detail.find("instance 1"), std::string::npos) << entry.detail;
  Release();
}

// With a buffer of its own, the caller gets as many bytes as fit, and the size is set to that of
// the whole section either way.
TEST_F(ReadSectionTest, CallersBufferGetsWhatFitsAndTheWholeSize) {
  const Bytes body = SubtypeBody(kSubtype2, Text("second"));
  // The body has 16 + 6 = 22 bytes, so the capacities are 21, 22 and 26: one too small, an exact
  // fit and one with room to spare.
  for (std::size_t capacity : {body.size() - 1, body.size(), body.size() + 4}) {
    SCOPED_TRACE(capacity);
    Bytes guarded(capacity + 2, 0xEE);  // guard byte at each end
    // Skips the front guard byte. A non-null pointer tells ReadSection to fill this memory instead
    // of allocating.
    buffer_ = guarded.data() + 1;
    size_ = capacity;
    const EFI_STATUS status = volume_->ReadSection(volume_, &kTableImageFileGuid, 0x18, 1, &buffer_,
                                                   &size_, &authentication_);
    const std::size_t copied = std::min(capacity, body.size());
    // At capacity 21 the result is a warning and not an error: 21 bytes are copied and the size
    // says 22.
    EXPECT_EQ(status, capacity < body.size() ? EFI_WARN_BUFFER_TOO_SMALL : EFI_SUCCESS);
    EXPECT_EQ(size_, body.size());
    EXPECT_TRUE(std::equal(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(copied),
                           guarded.begin() + 1));
    EXPECT_EQ(guarded.front(), 0xEE);
    // The byte right after the copied data. With room to spare it lies inside the buffer, so this
    // also shows that the unused part stays untouched.
    EXPECT_EQ(guarded[1 + copied], 0xEE);
    EXPECT_TRUE(firmware_.OutstandingBlocks().empty());
  }
}

TEST_F(ReadSectionTest, EachVolumeReadsItsOwnFilesAndFaultsAreInjected) {
  const EFI_HANDLE second = firmware_.AddFirmwareVolume(sim::BuildFirmwareVolume(
      {{kAbsentFile, sim::kFvFileTypeFreeform, {sim::RawSection(kRaw, {7})}}}));
  auto* other = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL*>(
      firmware_.FindProtocol(second, kFirmwareVolume2ProtocolGuid));
  EXPECT_EQ(Read(kAbsentFile, kRaw, 0), EFI_NOT_FOUND);
  // Read goes through volume_, so from here on it asks the second volume.
  volume_ = other;
  ASSERT_EQ(Read(kAbsentFile, kRaw, 0), EFI_SUCCESS);
  EXPECT_EQ(*static_cast<std::uint8_t*>(buffer_), 7);
  Release();

  // Makes the next ReadSection call fail, and just that one: the call after it succeeds again.
  firmware_.FailNthCall("ReadSection", 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(Read(kAbsentFile, kRaw, 0), EFI_DEVICE_ERROR);
  EXPECT_EQ(buffer_, nullptr);
  EXPECT_EQ(Read(kAbsentFile, kRaw, 0), EFI_SUCCESS);
  Release();
}

}  // namespace
