#include "fuzz/update_model.h"

#include <tuple>

#include "driver/platform/uefi_guids.h"
#include "tools/jedec_makers.h"

namespace fuzz::model {

namespace {

// ---- Structure types and fields written (SMBIOS 2.7 offsets) ---------------------------------

constexpr std::uint8_t kSystemSlots = 9;
constexpr std::uint8_t kOnboardDevices = 10;
constexpr std::uint8_t kPhysicalMemoryArray = 16;
constexpr std::uint8_t kMemoryDevice = 17;
constexpr std::uint8_t kMemoryArrayMappedAddress = 19;
constexpr std::uint8_t kOnboardDevicesExtended = 41;

struct FieldAt {
  std::size_t offset;
  std::size_t width;
};
constexpr FieldAt kCurrentUsage{0x07, 1};
constexpr FieldAt kSlotBusNumber{0x0F, 1};
constexpr FieldAt kExtendedDeviceType{0x05, 1};
constexpr FieldAt kExtendedBusNumber{0x09, 1};
constexpr FieldAt kErrorCorrection{0x06, 1};
constexpr FieldAt kMaximumCapacity{0x07, 4};
constexpr FieldAt kExtendedMaximumCapacity{0x0F, 8};
constexpr FieldAt kStartingAddress{0x04, 4};
constexpr FieldAt kEndingAddress{0x08, 4};
constexpr FieldAt kPartitionWidth{0x0E, 1};
constexpr FieldAt kExtendedStartingAddress{0x0F, 8};
constexpr FieldAt kExtendedEndingAddress{0x17, 8};
constexpr FieldAt kTotalWidth{0x08, 2};
constexpr FieldAt kDataWidth{0x0A, 2};
constexpr FieldAt kSize{0x0C, 2};
constexpr FieldAt kDeviceSet{0x0F, 1};
constexpr FieldAt kMemoryType{0x12, 1};
constexpr FieldAt kTypeDetail{0x13, 2};
constexpr FieldAt kSpeed{0x15, 2};
constexpr FieldAt kAttributes{0x1B, 1};
constexpr FieldAt kExtendedSize{0x1C, 4};
constexpr FieldAt kConfiguredClockSpeed{0x20, 2};
// Of the SMBIOS 3.2 Memory Device, written only where a structure's Length reaches them.
constexpr FieldAt kMemoryTechnology{0x28, 1};
constexpr FieldAt kModuleManufacturerId{0x2C, 2};
constexpr std::uint8_t kTechnologyDram = 0x03;

constexpr std::uint8_t kEccMultiBit = 6;
constexpr std::uint8_t kEccNone = 3;
constexpr std::uint8_t kMemoryTypeUnknown = 2;  // an empty socket

// ---- "MEMORY DATA" ----------------------------------------------------------------------------

constexpr std::size_t kArrayRecord = 218;
constexpr std::size_t kArrayRecordSockets = 4;
constexpr std::size_t kSocketFields = 48;  // + 33 j
constexpr std::size_t kSocketStride = 33;
constexpr std::size_t kSocketAddresses = 178;  // + 8 j
constexpr std::size_t kSpdHobRecord = 63;

// The table, with writes that respect each structure's Length.
class Writer {
 public:
  explicit Writer(TableState& table) : table_(table) {}
  void Field(const Structure& s, FieldAt field, std::uint64_t value) {
    if (field.offset + field.width <= s.length)
      Put(table_.buffer, s.offset + field.offset, field.width, value);
  }
  std::uint8_t Byte(const Structure& s, std::size_t offset) const {
    return table_.buffer[s.offset + offset];
  }
  Bytes& Buffer() { return table_.buffer; }

 private:
  TableState& table_;
};

// The next structure of a type from the cursor (an index); a hit moves the cursor past it, a
// miss leaves it.
const Structure* Next(const std::vector<Structure>& structures, std::size_t* cursor,
                      std::uint8_t type) {
  for (std::size_t i = *cursor; i < structures.size() && structures[i].type != kEndOfTableType;
       ++i) {
    if (structures[i].type == type) {
      *cursor = i + 1;
      return &structures[i];
    }
  }
  return nullptr;
}

// ---- The platform-data steps ------------------------------------------------------------------

// AllocatePool, GetVariable, FreePool; `apply` gets the bytes when the read is not an error.
template <typename Apply>
void PlatformDataStep(const PlatformModel& platform, CallModel& calls, const char* name,
                      std::size_t size, Apply apply) {
  if (!calls.Allocate(false, size)) return;
  const VariableRead read =
      GetVariable(platform, calls, name, kPlatformDataVariableGuid, size, kFreshPoolByte);
  if (!EFI_ERROR(read.status)) apply(read.data);
  calls.Release(false);
}

std::uint8_t Merged(std::uint8_t deviceType, std::uint8_t status) {
  return static_cast<std::uint8_t>((deviceType & 0x7F) | status);
}

// Entry i of a slot or extended-device variable (i below the board's count and the three the
// variable describes) goes to the i-th structure of the type, in table order; a miss ends it.
template <typename Apply>
void ForEachEntry(TableState& table, std::uint8_t type, std::size_t count, Apply apply) {
  const std::vector<Structure> structures = table.Structures();
  std::size_t cursor = 0;
  for (std::size_t i = 0; i < count && i < 3; ++i) {
    const Structure* s = Next(structures, &cursor, type);
    if (s == nullptr) break;
    apply(i, *s);
  }
}

void ApplySlots(const PlatformModel& platform, TableState& table, const Bytes& data) {
  Writer out(table);
  ForEachEntry(table, kSystemSlots, platform.board.slotCount,
               [&](std::size_t i, const Structure& slot) {
                 if (i < data.size()) out.Field(slot, kCurrentUsage, data[i]);
                 if (i + 3 < data.size()) out.Field(slot, kSlotBusNumber, data[i + 3]);
               });
}

void ApplyOnboardDevices(const PlatformModel& platform, TableState& table, const Bytes& data) {
  Writer out(table);
  const std::vector<Structure> structures = table.Structures();
  std::size_t cursor = 0;
  const Structure* devices = Next(structures, &cursor, kOnboardDevices);
  if (devices == nullptr) return;
  const std::size_t entries = devices->length >= 4 ? (devices->length - 4) / 2 : 0;
  for (std::size_t i = 0; i < platform.board.onboardDeviceCount && i < data.size() && i < entries;
       ++i) {
    const std::size_t offset = 4 + 2 * i;
    out.Field(*devices, {offset, 1}, Merged(out.Byte(*devices, offset), data[i]));
  }
}

void ApplyOnboardDevicesExtended(const PlatformModel& platform, TableState& table,
                                 const Bytes& data) {
  Writer out(table);
  ForEachEntry(table, kOnboardDevicesExtended, platform.board.onboardExtCount,
               [&](std::size_t i, const Structure& device) {
                 if (i < data.size()) {
                   out.Field(device, kExtendedDeviceType,
                             Merged(out.Byte(device, kExtendedDeviceType.offset), data[i]));
                 }
                 if (i + 3 < data.size()) out.Field(device, kExtendedBusNumber, data[i + 3]);
               });
}

// ---- Memory generations -----------------------------------------------------------------------

// Where one SPD byte of a module is: its SPD offset, and its offset in a DimmSpdRecord.
struct ByteSource {
  std::uint16_t spd;
  std::uint8_t record;
};

// What a module's SPD bytes say of its Memory Device structure; a field without a value keeps
// the structure's.
struct Decoded {
  std::optional<std::uint16_t> totalWidth;
  std::optional<std::uint16_t> dataWidth;
  std::optional<std::uint8_t> attributes;  // rank count
  bool withoutEcc = false;                 // the array's Memory Error Correction becomes None
};

using SpdBytes = std::vector<std::optional<std::uint8_t>>;  // a byte whose read failed is absent

Decoded DecodeDdr2(const SpdBytes& b) {  // bytes 6, 14, 5, 11
  Decoded d;
  if (b[0]) {
    d.totalWidth = *b[0];
    if (b[1]) d.dataWidth = static_cast<std::uint16_t>(*b[0] - *b[1]);
  }
  if (b[2]) d.attributes = static_cast<std::uint8_t>((*b[2] & 7) + 1);
  d.withoutEcc = b[3] && *b[3] != 2;  // 2: ECC
  return d;
}

Decoded DecodeDdr3(const SpdBytes& b) {  // bytes 8, 7
  static constexpr std::uint16_t kPrimaryBusWidths[] = {8, 16, 32, 64};
  Decoded d;
  if (b[0]) {
    const std::uint16_t extension = (*b[0] & 0x18) != 0 ? 8 : 0;
    d.withoutEcc = extension == 0;
    // Codes 4 to 7 are reserved: the widths say nothing then.
    if (const std::uint8_t code = *b[0] & 7; code < 4) {
      d.dataWidth = kPrimaryBusWidths[code];
      d.totalWidth = static_cast<std::uint16_t>(kPrimaryBusWidths[code] + extension);
    }
  }
  if (b[1]) d.attributes = static_cast<std::uint8_t>(((*b[1] >> 3) & 7) + 1);
  return d;
}

// DDR4 byte 13 has DDR3 byte 8's layout (bits 2:0 the primary bus width code, bits 4:3 the
// extension: any code but 0 is 8 bits), and DDR4 byte 12 DDR3 byte 7's (bits 5:3 the package
// ranks less one): the DDR3 decoding serves, from bytes 13 and 12.

// DDR5 byte 235: bits 2:0 the primary bus width of one sub-channel (8 << n, codes 0 to 3), bits
// 4:3 its extension (0 none, 1 four bits, 2 eight bits, 3 reserved), bits 6:5 the sub-channels
// less one (1 or 2 sub-channels; codes 2 and 3 reserved), bit 7 not read. A reserved code says
// nothing of the widths; only an extension of code 0 is a module without ECC. Byte 234 bits 5:3:
// the package ranks less one.
Decoded DecodeDdr5(const SpdBytes& b) {  // bytes 235, 234
  Decoded d;
  if (b[0]) {
    const std::uint8_t width = *b[0] & 7;
    const std::uint8_t extension = (*b[0] >> 3) & 3;
    const std::uint8_t subChannels = ((*b[0] >> 5) & 3) + 1;
    d.withoutEcc = extension == 0;
    if (width < 4 && extension < 3 && subChannels <= 2) {
      const auto primary = static_cast<std::uint16_t>(8u << width);
      const std::uint16_t extensionBits = extension == 0 ? 0 : extension == 1 ? 4 : 8;
      d.dataWidth = static_cast<std::uint16_t>(primary * subChannels);
      d.totalWidth = static_cast<std::uint16_t>((primary + extensionBits) * subChannels);
    }
  }
  if (b[1]) d.attributes = static_cast<std::uint8_t>(((*b[1] >> 3) & 7) + 1);
  return d;
}

// One generation of SDRAM modules: how its SPD bytes are decoded and where its identification
// stands. A generation the driver is built to decode joins the table below.
struct MemoryGeneration {
  std::uint8_t spdType;                 // SPD byte 2
  std::vector<ByteSource> decodeBytes;  // read in this order in SPD read mode
  Decoded (*decode)(const SpdBytes&);
  // Today's modules (DDR4, DDR5): no SPD HOB record holds their bytes, so the module is read
  // through ReadSpdByte in record mode too; and their Memory Device gets Memory Technology and
  // the Module Manufacturer ID (the maker's two bytes, bank low) where its Length reaches them.
  bool today = false;
  // The maker: a run of continuation codes (0x7F) then the code, or a byte whose low seven bits
  // count the continuation codes (bit 7 parity) then the code byte. Either way the bytes are
  // fetched from `maker` on while they are continuation codes, at most eight.
  bool bankByte;
  ByteSource maker;
  ByteSource makerCode;  // bankByte only
  ByteSource serial;
  std::size_t serialBytes;
  ByteSource part;
  std::size_t partBytes;
};

const MemoryGeneration kDdr2{.spdType = 8,
                             .decodeBytes = {{6, 2}, {14, 8}, {5, 1}, {11, 5}},
                             .decode = DecodeDdr2,
                             .bankByte = false,
                             .maker = {64, 9},
                             .makerCode = {0, 0},
                             .serial = {95, 35},
                             .serialBytes = 4,
                             .part = {73, 17},
                             .partBytes = 18};
const MemoryGeneration kDdr3{.spdType = 11,
                             .decodeBytes = {{8, 4}, {7, 3}},
                             .decode = DecodeDdr3,
                             .bankByte = true,
                             .maker = {117, 39},
                             .makerCode = {118, 40},
                             .serial = {122, 41},
                             .serialBytes = 4,
                             .part = {128, 45},
                             .partBytes = 18};
// The JEDEC DDR4 (512 bytes) and DDR5 (1024 bytes) layouts: the maker's continuation count
// (bit 7 parity) and code at 320-321 and 512-513, the serial number 5 bytes on, the part number
// 9 bytes on (20 and 30 characters).
const MemoryGeneration kDdr4{.spdType = 0x0C,
                             .decodeBytes = {{13, 0}, {12, 0}},
                             .decode = DecodeDdr3,
                             .today = true,
                             .bankByte = true,
                             .maker = {320, 0},
                             .makerCode = {321, 0},
                             .serial = {325, 0},
                             .serialBytes = 4,
                             .part = {329, 0},
                             .partBytes = 20};
const MemoryGeneration kDdr5{.spdType = 0x12,
                             .decodeBytes = {{235, 0}, {234, 0}},
                             .decode = DecodeDdr5,
                             .today = true,
                             .bankByte = true,
                             .maker = {512, 0},
                             .makerCode = {513, 0},
                             .serial = {517, 0},
                             .serialBytes = 4,
                             .part = {521, 0},
                             .partBytes = 30};

// The generations a driver built with these settings decodes.
std::vector<const MemoryGeneration*> Generations(const ModelSettings& settings) {
  if (settings.driver.DecodeDdr4Ddr5 != 0) return {&kDdr2, &kDdr3, &kDdr4, &kDdr5};
  return {&kDdr2, &kDdr3};
}

const MemoryGeneration* GenerationOf(const ModelSettings& settings, std::uint8_t spdType) {
  for (const MemoryGeneration* g : Generations(settings)) {
    if (g->spdType == spdType) return g;
  }
  return nullptr;
}

// ---- Module strings ---------------------------------------------------------------------------

// Where one module's SPD bytes come from: its record, or its SMBus address.
struct ModuleSource {
  const PlatformModel& platform;
  CallModel& calls;
  const Bytes* record;  // a whole DimmSpdRecord, or null: ReadSpdByte
  std::uint64_t address;
  std::optional<std::uint8_t> Fetch(ByteSource byte, std::size_t i) const {
    if (record != nullptr) return (*record)[byte.record + i];
    return ReadSpdByte(platform, calls, address, byte.spd + i);
  }
};

// The characters of a string of the structure being overwritten: [next, end), end its NUL.
class StringText {
 public:
  // Overwriting never writes a NUL, so the strings keep their places while they are written.
  StringText(Bytes& buffer, const Structure& s, std::size_t number) : buffer_(buffer) {
    const auto strings = Strings(buffer, s);
    if (number <= strings.size()) std::tie(next_, end_) = strings[number - 1];
  }
  bool Put(std::uint8_t c) {
    if (next_ == end_) return false;
    buffer_[next_++] = c >= 0x20 && c <= 0x7E ? c : ' ';
    return true;
  }
  void Blank() {
    while (next_ != end_)
      buffer_[next_++] = ' ';
  }

 private:
  Bytes& buffer_;
  std::size_t next_ = 0;
  std::size_t end_ = 0;
};

constexpr std::size_t kManufacturerString = 3;
constexpr std::size_t kSerialNumberString = 4;
constexpr std::size_t kPartNumberString = 6;

void WriteManufacturer(TableState& table, const Structure& device, const MemoryGeneration& g,
                       const ModuleSource& source) {
  StringText text(table.buffer, device, kManufacturerString);
  std::uint8_t byte = 0;
  std::size_t continuations = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    const std::optional<std::uint8_t> fetched = source.Fetch(g.maker, i);
    if (!fetched) return;
    byte = *fetched;
    if (byte != 0x7F) break;
    ++continuations;
  }
  std::size_t bank = continuations;
  std::uint8_t code = byte;
  if (g.bankByte) {
    bank = byte & 0x7F;
    const std::optional<std::uint8_t> fetched = source.Fetch(g.makerCode, 0);
    if (!fetched) return;
    code = *fetched;
  }
  for (char c :
       tools::JedecMakerName(bank, code, source.platform.settings.driver.DecodeDdr4Ddr5 != 0)) {
    if (!text.Put(static_cast<std::uint8_t>(c))) return;
  }
  text.Blank();
}

void WriteSerialNumber(TableState& table, const Structure& device, const MemoryGeneration& g,
                       const ModuleSource& source) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  StringText text(table.buffer, device, kSerialNumberString);
  for (std::size_t i = 0; i < g.serialBytes; ++i) {
    const std::optional<std::uint8_t> byte = source.Fetch(g.serial, i);
    if (!byte) return;
    if (!text.Put(kHex[*byte >> 4]) || !text.Put(kHex[*byte & 0x0F])) return;
  }
  text.Blank();
}

void WritePartNumber(TableState& table, const Structure& device, const MemoryGeneration& g,
                     const ModuleSource& source) {
  StringText text(table.buffer, device, kPartNumberString);
  for (std::size_t i = 0; i < g.partBytes; ++i) {
    const std::optional<std::uint8_t> byte = source.Fetch(g.part, i);
    if (!byte) return;
    if (!text.Put(*byte)) return;
  }
  text.Blank();
}

void WriteModuleStrings(TableState& table, const Structure& device, const MemoryGeneration& g,
                        const ModuleSource& source) {
  WriteManufacturer(table, device, g, source);
  WriteSerialNumber(table, device, g, source);
  WritePartNumber(table, device, g, source);
}

// ---- Memory -----------------------------------------------------------------------------------

void ApplyDecoded(Writer& out, const Structure& device, const Decoded& d, std::uint8_t* ecc) {
  if (d.totalWidth) out.Field(device, kTotalWidth, *d.totalWidth);
  if (d.dataWidth) out.Field(device, kDataWidth, *d.dataWidth);
  if (d.attributes) out.Field(device, kAttributes, *d.attributes);
  if (d.withoutEcc) *ecc = kEccNone;
}

// The SPD HOB's record k, when the HOB holds it whole.
std::optional<Bytes> HobRecord(const PlatformModel& platform, std::size_t k) {
  const Bytes& data = *platform.spdHob;
  if ((k + 1) * kSpdHobRecord > data.size()) return std::nullopt;
  return Bytes(data.begin() + static_cast<std::ptrdiff_t>(k * kSpdHobRecord),
               data.begin() + static_cast<std::ptrdiff_t>((k + 1) * kSpdHobRecord));
}

// The memory type probe of SPD read mode: the generation of SPD byte 2, or none (also when the
// read fails).
const MemoryGeneration* Probe(const PlatformModel& platform, CallModel& calls,
                              std::uint64_t address) {
  const std::optional<std::uint8_t> type = ReadSpdByte(platform, calls, address, 2);
  return type ? GenerationOf(platform.settings, *type) : nullptr;
}

// What a module of today adds to its Memory Device: Memory Technology, and the Module
// Manufacturer ID from the maker's two bytes, read only when the structure's Length reaches the
// field (a failed read leaves it).
void WriteTodaysFields(const PlatformModel& platform, CallModel& calls, Writer& out,
                       const Structure& device, const MemoryGeneration& g, std::uint64_t address) {
  out.Field(device, kMemoryTechnology, kTechnologyDram);
  if (kModuleManufacturerId.offset + kModuleManufacturerId.width > device.length) return;
  const std::optional<std::uint8_t> bank = ReadSpdByte(platform, calls, address, g.maker.spd);
  if (!bank) return;
  const std::optional<std::uint8_t> code = ReadSpdByte(platform, calls, address, g.makerCode.spd);
  if (!code) return;
  out.Field(device, kModuleManufacturerId, static_cast<std::uint16_t>(*bank | *code << 8));
}

void DecodeModule(const PlatformModel& platform, CallModel& calls, TableState& table,
                  const Structure& device, const Bytes& array, std::size_t j, std::size_t socket,
                  std::uint8_t* ecc) {
  Writer out(table);
  const std::uint64_t address = Get(array, kSocketAddresses + 8 * j, 8);
  if (platform.spdHob) {
    const std::optional<Bytes> record = HobRecord(platform, socket);
    if (!record) return;
    const MemoryGeneration* g = GenerationOf(platform.settings, (*record)[0]);
    if (g == nullptr) return;
    // A record that names a module of today holds none of its bytes: the module is read as
    // without a HOB.
    if (!g->today) {
      SpdBytes bytes;
      for (const ByteSource& b : g->decodeBytes)
        bytes.push_back((*record)[b.record]);
      ApplyDecoded(out, device, g->decode(bytes), ecc);
      WriteModuleStrings(table, device, *g, ModuleSource{platform, calls, &*record, address});
      return;
    }
  }
  if (const MemoryGeneration* g = Probe(platform, calls, address)) {
    SpdBytes bytes;
    for (const ByteSource& b : g->decodeBytes)
      bytes.push_back(ReadSpdByte(platform, calls, address, b.spd));
    ApplyDecoded(out, device, g->decode(bytes), ecc);
    if (g->today) WriteTodaysFields(platform, calls, out, device, *g, address);
  }
  // The strings follow the type the module reports now.
  if (const MemoryGeneration* g = Probe(platform, calls, address))
    WriteModuleStrings(table, device, *g, ModuleSource{platform, calls, nullptr, address});
}

void UpdateSocket(const PlatformModel& platform, CallModel& calls, TableState& table,
                  const Structure& device, const Bytes& array, std::size_t j, std::size_t socket,
                  std::uint8_t* ecc) {
  Writer out(table);
  const std::size_t at = kSocketFields + kSocketStride * j;
  const std::uint16_t size = static_cast<std::uint16_t>(Get(array, at + 2, 2));
  out.Field(device, kSize, size);
  out.Field(device, kExtendedSize, Get(array, at + 8, 4));
  out.Field(device, kConfiguredClockSpeed, Get(array, at + 12, 2));
  out.Field(device, kTotalWidth, Get(array, at + 0, 2));
  out.Field(device, kDeviceSet, array[at + 4]);
  if (const std::uint64_t detail = Get(array, at + 14, 2); detail != 0)
    out.Field(device, kTypeDetail, detail);
  if (size == 0) {
    out.Field(device, kMemoryType, kMemoryTypeUnknown);
    out.Field(device, kSpeed, 0);
    out.Field(device, kAttributes, 0);
    return;
  }
  out.Field(device, kMemoryType, array[at + 5]);
  out.Field(device, kSpeed, Get(array, at + 6, 2));
  DecodeModule(platform, calls, table, device, array, j, socket, ecc);
}

void ApplyMemory(const PlatformModel& platform, CallModel& calls, TableState& table,
                 const Bytes& data) {
  Writer out(table);
  // Structures keep their places and spans: one walk serves the whole update.
  const std::vector<Structure> structures = table.Structures();
  std::size_t cursor = 0;
  std::size_t socket = 0;  // sockets declared so far: the index of the next HOB record
  for (std::size_t i = 0; i < platform.board.memoryArrayCount && i < data.size() / kArrayRecord;
       ++i) {
    const Bytes array(data.begin() + static_cast<std::ptrdiff_t>(i * kArrayRecord),
                      data.begin() + static_cast<std::ptrdiff_t>((i + 1) * kArrayRecord));
    const Structure* memoryArray = Next(structures, &cursor, kPhysicalMemoryArray);
    if (memoryArray == nullptr) break;
    out.Field(*memoryArray, kMaximumCapacity, Get(array, 0, 4));
    out.Field(*memoryArray, kExtendedMaximumCapacity, Get(array, 210, 8));
    std::uint8_t ecc = kEccMultiBit;
    if (const Structure* mapped = Next(structures, &cursor, kMemoryArrayMappedAddress)) {
      out.Field(*mapped, kStartingAddress, Get(array, 21, 4));
      out.Field(*mapped, kEndingAddress, Get(array, 25, 4));
      out.Field(*mapped, kPartitionWidth, array[29]);
      out.Field(*mapped, kExtendedStartingAddress, Get(array, 30, 8));
      out.Field(*mapped, kExtendedEndingAddress, Get(array, 38, 8));
    }
    for (std::size_t j = 0; j < DevicesPerArray(platform.board, i); ++j, ++socket) {
      if (j >= kArrayRecordSockets) continue;
      if (const Structure* device = Next(structures, &cursor, kMemoryDevice))
        UpdateSocket(platform, calls, table, *device, array, j, socket, &ecc);
    }
    out.Field(*memoryArray, kErrorCorrection, ecc);
  }
}

}  // namespace

void ModelUpdateSteps(const PlatformModel& platform, CallModel& calls, TableState& table) {
  const tools::BoardRecord& board = platform.board;
  PlatformDataStep(platform, calls, "SLOTS DATA", 6,
                   [&](const Bytes& data) { ApplySlots(platform, table, data); });
  if (board.onboardDeviceUpdate) {
    PlatformDataStep(platform, calls, "ONBOARD DEV DATA", 3,
                     [&](const Bytes& data) { ApplyOnboardDevices(platform, table, data); });
  }
  calls.Call("BeforeMemoryHook");
  PlatformDataStep(platform, calls, "MEMORY DATA", kArrayRecord * board.memoryArrayCount,
                   [&](const Bytes& data) { ApplyMemory(platform, calls, table, data); });
  calls.Call("AfterMemoryHook");
  if (board.onboardExtUpdate) {
    PlatformDataStep(platform, calls, "ONBOARD DEV EXTENDED DATA", 6, [&](const Bytes& data) {
      ApplyOnboardDevicesExtended(platform, table, data);
    });
  }
}

}  // namespace fuzz::model
