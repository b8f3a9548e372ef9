// The reader of platform descriptions. Each section of the YAML has one reader below, in the
// order docs/platform-description.md documents them.
#include "tools/platform_description.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <set>

#include "driver/platform/uefi_guids.h"
#include "sim/board_data.h"
#include "sim/firmware.h"
#include "tools/structure_builder.h"
#include "tools/table_file.h"
#include "tools/table_image.h"
#include "tools/yaml_fields.h"

namespace tools {
namespace {

// Firmware services and parties whose calls can be failed, by their trace names.
constexpr std::array<const char*, 30> kFaultableServices = {"AllocatePool",
                                                            "FreePool",
                                                            "LocateProtocol",
                                                            "LocateHandleBuffer",
                                                            "HandleProtocol",
                                                            "InstallProtocolInterface",
                                                            "InstallConfigurationTable",
                                                            "CreateEvent",
                                                            "CreateEventEx",
                                                            "SignalEvent",
                                                            "CloseEvent",
                                                            "SetMem",
                                                            "CopyMem",
                                                            "GetVariable",
                                                            "ReadSection",
                                                            "UnLock",
                                                            "Lock",
                                                            "Decode",
                                                            "FarCall86",
                                                            "GetLegacyModule",
                                                            "OpenLegacyWindow",
                                                            "CloseLegacyWindow",
                                                            "PlaceInLegacyRegion",
                                                            "StartHookA",
                                                            "StartHookB",
                                                            "StartHookC",
                                                            "BeforeMemoryHook",
                                                            "AfterMemoryHook",
                                                            "ReadyToBootHook",
                                                            "ReadSpdByte"};

// The largest SPD dump accepted. Files are read up to one byte beyond it, so that a dump that is
// too long can be told from one that just fits.
constexpr std::size_t kMaxSpdBytes = 1024;

// Joins the names as "AllocatePool, FreePool, ..." for the message that refuses an unknown
// service.
std::string ServiceList() {
  std::string list;
  for (const char* name : kFaultableServices)
    list += (list.empty() ? "" : ", ") + std::string(name);
  return list;
}

// Like the readers below, this relies on Fail not returning: the optional is dereferenced straight
// after the check.
Bytes HexField(const Field& field) {
  std::string error;
  std::optional<Bytes> bytes = ParseHex(field.Text(), &error);
  if (!bytes) field.Fail("expected hex bytes: " + error);
  return *bytes;
}

// A file longer than maxBytes comes back cut, without an error. A caller with a limit therefore
// passes one byte more than the limit and checks the size of the result, as ReadSpd does.
Bytes FileField(const Field& field, std::size_t maxBytes) {
  const std::filesystem::path path = field.ResolvePath();
  std::string error;
  std::optional<Bytes> bytes = ReadFileBytes(path.string(), &error, maxBytes);
  if (!bytes) field.Fail("cannot read \"" + path.string() + "\": " + error);
  return *bytes;
}

// A variable written either as fields (by `structured`) or as {hex: "..."}.
template <typename Structured>
Bytes VariableData(const Field& field, Structured structured) {
  // A mapping is taken as the raw form, so a structured reader used here must take a list or a
  // scalar as its own form; one that expects a mapping would not be reached.
  if (field.IsMap()) return HexField(field.Map({"hex"}).Require("hex"));
  return structured(field);
}

// Fails at the first item over the limit, so the message points at the line to remove: with a
// limit of 3 and four slots written, that is items[3].
std::vector<Field> LimitedItems(const Field& field, std::size_t max, const char* what) {
  std::vector<Field> items = field.Items();
  if (items.size() > max) {
    items[max].Fail("the variable holds " + std::to_string(max) + " " + what +
                    "; write longer values as {hex: ...}");
  }
  return items;
}

// ---- table --------------------------------------------------------------------------------------

void CheckTable(const Bytes& table, const std::string& origin) {
  // Refuses only tables that cannot be walked to their end. Problems that the walk gets past,
  // including those that make the driver refuse the table, are left to CheckTableLoads.
  const TableWalk walk = WalkTable(table);
  if (walk.malformed) {
    // The walk stops at the first malformed structure: that problem is the last it names.
    throw InputError(origin + ": " + FormatProblem(walk.problems.back()));
  }
}

// Declared early because ReadTable and TableOfAnother call each other. The recursion ends after
// one step, since TableOfAnother refuses a table that has same_as itself.
TableImage ReadTable(const Field& field);

TableImage TableOfAnother(const Field& field) {
  const std::filesystem::path other = field.ResolvePath();
  std::error_code error;
  if (!std::filesystem::is_regular_file(other, error)) {
    field.Fail("cannot read \"" + other.string() + "\": no such file");
  }
  const Field root = Field::LoadFile(other);
  if (!root.IsMap()) root.Fail("a platform description is a mapping of sections");
  const FieldMap top = root.Map({"name", "settings", "table", "board", "spd", "hob_list",
                                 "variables", "legacy", "firmware_memory", "faults"});
  const Field table = top.Require("table");
  // One step only, so that descriptions naming each other cannot loop.
  if (table.IsMap() &&
      table.Map({"structures", "image", "volume", "same_as", "subtype_guid", "spare_bytes"})
          .Has("same_as")) {
    field.Fail("\"" + other.string() +
               "\" takes its table from another description too; name that one");
  }
  return ReadTable(table);
}

TableImage ReadTable(const Field& field) {
  const FieldMap map =
      field.Map({"structures", "image", "volume", "same_as", "subtype_guid", "spare_bytes"});
  const int sources =
      map.Has("structures") + map.Has("image") + map.Has("volume") + map.Has("same_as");
  if (sources != 1) field.Fail("give exactly one of structures, image, volume or same_as");
  TableImage image;
  image.subtype = kTableImageFileGuid;
  if (std::optional<Field> guid = map.Get("subtype_guid")) {
    std::optional<EFI_GUID> parsed = ParseGuid(guid->Text());
    if (!parsed) guid->Fail("expected a GUID as 8-4-4-4-12 hex digits");
    image.subtype = *parsed;
  }
  if (std::optional<Field> structures = map.Get("structures")) {
    image.source = TableImage::Source::Inline;
    image.table = BuildStructures(*structures);
    image.origin = "structures written in " + field.File().string();
    image.form = "structures written in the description";
    image.where = structures->Where() + ": " + structures->Path();
    for (const Field& item : structures->Items())
      image.structureWhere.push_back(item.Where() + ": " + item.Path());
  } else if (std::optional<Field> raw = map.Get("image")) {
    const std::filesystem::path path = raw->ResolvePath();
    if (!std::filesystem::exists(path))
      raw->Fail("cannot read \"" + path.string() + "\": no such file");
    image = LoadTableFile(path, image.subtype);
    image.where = raw->Where() + ": " + raw->Path();
  } else if (std::optional<Field> volume = map.Get("volume")) {
    const std::filesystem::path path = volume->ResolvePath();
    if (!std::filesystem::exists(path)) {
      volume->Fail("cannot read \"" + path.string() + "\": no such file");
    }
    if (map.Has("subtype_guid") || map.Has("spare_bytes")) {
      field.Fail("a volume brings its own table: subtype_guid and spare_bytes do not apply");
    }
    TableImage loaded = LoadVolumeTable(path);
    loaded.where = volume->Where() + ": " + volume->Path();
    return loaded;
  } else {
    const EFI_GUID subtype = image.subtype;
    const bool ownGuid = map.Has("subtype_guid");
    image = TableOfAnother(map.Require("same_as"));
    if (ownGuid) image.subtype = subtype;
    if (image.source == TableImage::Source::Volume) {
      if (map.Has("spare_bytes") || ownGuid) {
        field.Fail("that table comes from a volume: subtype_guid and spare_bytes do not apply");
      }
      return image;
    }
  }
  if (std::optional<Field> spare = map.Get("spare_bytes")) {
    const std::size_t bytes = spare->Integer(0xFFFF);
    if (image.table.size() + bytes > 0xFFFF) {
      spare->Fail("the table and its spare bytes exceed 65535 bytes");
    }
    image.table.insert(image.table.end(), bytes, 0);
  }
  image.volume = BuildTableVolume(image.table, image.subtype);
  return image;
}

// ---- board --------------------------------------------------------------------------------------

BoardRecord ReadBoard(const Field& field) {
  const FieldMap map = field.Map({"present", "dispatched_after_driver", "onboard_device_update",
                                  "onboard_ext_update", "slot_count", "onboard_device_count",
                                  "memory_array_count", "onboard_ext_count", "devices_per_array"});
  BoardRecord board;
  auto flag = [&](const char* key, bool fallback) {
    return map.Get(key) ? map.Get(key)->Boolean() : fallback;
  };
  auto count = [&](const char* key) {
    return map.Get(key) ? static_cast<std::uint8_t>(map.Get(key)->Integer(255)) : std::uint8_t{0};
  };
  board.present = flag("present", true);
  board.dispatchedAfterDriver = flag("dispatched_after_driver", false);
  if (board.dispatchedAfterDriver && !board.present) {
    map.Require("dispatched_after_driver")
        .Fail(
            "a board driver that is not there is dispatched at no time; leave this out or set "
            "present: true");
  }
  board.onboardDeviceUpdate = flag("onboard_device_update", false);
  board.onboardExtUpdate = flag("onboard_ext_update", false);
  board.slotCount = count("slot_count");
  board.onboardDeviceCount = count("onboard_device_count");
  board.onboardExtCount = count("onboard_ext_count");
  if (std::optional<Field> devices = map.Get("devices_per_array")) {
    const std::vector<Field> items = devices->Items();
    if (items.size() > 256) items[256].Fail("the record holds 256 DevicesPerArray entries");
    for (const Field& item : items) {
      board.devicesPerArray.push_back(static_cast<std::uint8_t>(item.Integer(255)));
    }
  }
  board.memoryArrayCount = map.Has("memory_array_count")
                               ? count("memory_array_count")
                               : static_cast<std::uint8_t>(board.devicesPerArray.size());
  return board;
}

// ---- spd ----------------------------------------------------------------------------------------

// An SMBus address: 8 bits (the slave address with the read/write bit, as SPD reads use it).
std::uint64_t SmbusAddress(const Field& field) {
  // Integer gets the widest limit so that a value over 8 bits reaches the test below and its own
  // message, which shows the value in hex.
  const std::uint64_t address = field.Integer(UINT64_MAX);
  if (address > 0xFF) {
    field.Fail("an SMBus address is 8 bits; " + HexValue(address) + " is over 0xFF");
  }
  return address;
}

// Reads the modules and then decides how the SPD HOB is made: from the modules, from raw bytes, or
// not at all. d->board has to be filled in already, because the size check for the HOB counts the
// board's device slots.
void ReadSpd(const Field& field, PlatformDescription* d) {
  const FieldMap map = field.Map({"hob", "modules"});
  if (std::optional<Field> modules = map.Get("modules")) {
    std::set<std::uint64_t> addresses;
    for (const Field& item : modules->Items()) {
      const FieldMap m = item.Map({"smbus", "file", "hex"});
      SpdModule module;
      module.smbusAddress = SmbusAddress(m.Require("smbus"));
      module.where = item.Where() + ": " + item.Path();
      // insert reports false for an address already in the set. Refusing duplicates means an
      // address leads to at most one module, which the comparison with MEMORY DATA depends on.
      if (!addresses.insert(module.smbusAddress).second) {
        m.Require("smbus").Fail("two modules answer at SMBus address " +
                                HexValue(module.smbusAddress));
      }
      // Equal answers mean that both keys or neither were given, and both cases are refused.
      if (m.Has("file") == m.Has("hex")) item.Fail("give the SPD as either file or hex");
      if (std::optional<Field> file = m.Get("file")) {
        // A file of 1024 bytes is read whole and accepted; a longer one comes back as 1025 bytes
        // and fails the size test below, without being read to its end.
        module.spd = FileField(*file, kMaxSpdBytes + 1);
        module.origin = file->ResolvePath().string();
        if (module.spd.empty() || module.spd.size() > kMaxSpdBytes) {
          file->Fail("an SPD dump holds 1 to 1024 bytes; \"" + module.origin + "\" holds " +
                     (module.spd.empty() ? "none" : "more"));
        }
      } else {
        module.spd = HexField(m.Require("hex"));
        module.origin = "hex at " + m.Require("hex").Where();
        if (module.spd.empty() || module.spd.size() > kMaxSpdBytes) {
          m.Require("hex").Fail("an SPD dump holds 1 to 1024 bytes");
        }
      }
      d->spd.push_back(std::move(module));
    }
  }
  if (std::optional<Field> hob = map.Get("hob")) {
    // A mapping gives the HOB's bytes as they are, with no regard to the modules; a plain true or
    // false chooses between building it from the modules and leaving it out.
    if (hob->IsMap()) {
      d->spdHob = PlatformDescription::SpdHob::Raw;
      d->spdHobData = HexField(hob->Map({"hex"}).Require("hex"));
      if (d->spdHobData.size() > kMaxGuidHobData) {
        hob->Fail("a HOB holds at most " + std::to_string(kMaxGuidHobData) + " data bytes");
      }
    } else {
      d->spdHob = hob->Boolean() ? PlatformDescription::SpdHob::FromModules
                                 : PlatformDescription::SpdHob::Absent;
      // One record per device slot of the board record, which is read before this section.
      std::size_t slots = 0;
      // Stops at whichever is shorter, the declared count or the list: [4, 2] with a count of 2
      // gives 6 slots, with a count of 1 only 4.
      for (std::size_t i = 0; i < d->board.memoryArrayCount && i < d->board.devicesPerArray.size();
           ++i) {
        slots += d->board.devicesPerArray[i];
      }
      if (d->spdHob == PlatformDescription::SpdHob::FromModules &&
          slots * kDimmSpdRecordSize > kMaxGuidHobData) {
        hob->Fail("the board declares " + std::to_string(slots) + " device slots; the SPD HOB " +
                  "holds at most " + std::to_string(kMaxGuidHobData / kDimmSpdRecordSize) +
                  " records of " + std::to_string(kDimmSpdRecordSize) + " bytes");
      }
    }
  }
}

// ---- variables ----------------------------------------------------------------------------------

std::uint8_t SlotUsage(const Field& field) {
  // The first character decides between a name and a number. It is cast because isdigit is
  // undefined for negative values, which a plain char can have. An empty text has no digit there,
  // so it goes to the names and is refused.
  if (field.IsScalar() && !std::isdigit(static_cast<unsigned char>(field.Text()[0]))) {
    static constexpr std::array<const char*, 6> kNames = {"",          "other",  "unknown",
                                                          "available", "in_use", "unavailable"};
    // A name's index is its value, so in_use gives 4. The search starts at 1 because entry 0 only
    // fills the place of a value without a name.
    for (std::size_t i = 1; i < kNames.size(); ++i) {
      if (field.Text() == kNames[i]) return static_cast<std::uint8_t>(i);
    }
    field.Fail(
        "expected a Current Usage value (other, unknown, available, in_use, unavailable or "
        "a number), found \"" +
        field.Text() + "\"");
  }
  return static_cast<std::uint8_t>(field.Integer(255));
}

// enabled is shorthand for a status byte of 0x80 or 0, while status gives the byte itself. With
// neither, the device has status 0, the same as enabled: false.
std::uint8_t DeviceStatus(const FieldMap& m, const Field& item) {
  if (m.Has("enabled") && m.Has("status")) item.Fail("give either enabled or status");
  if (std::optional<Field> enabled = m.Get("enabled")) return enabled->Boolean() ? 0x80 : 0x00;
  if (std::optional<Field> status = m.Get("status")) {
    return static_cast<std::uint8_t>(status->Integer(255));
  }
  return 0;
}

Bytes SlotsData(const Field& field) {
  std::vector<sim::SlotEntry> slots;
  for (const Field& item : LimitedItems(field, sim::kPlatformDataEntries, "slots")) {
    const FieldMap m = item.Map({"usage", "bus"});
    sim::SlotEntry& slot = slots.emplace_back();
    if (std::optional<Field> usage = m.Get("usage")) slot.currentUsage = SlotUsage(*usage);
    if (std::optional<Field> bus = m.Get("bus"))
      slot.busNumber = static_cast<std::uint8_t>(bus->Integer(255));
  }
  return sim::EncodeSlotsData(slots);
}

Bytes OnboardData(const Field& field) {
  std::vector<std::uint8_t> statuses;
  for (const Field& item : LimitedItems(field, sim::kPlatformDataEntries, "devices"))
    statuses.push_back(DeviceStatus(item.Map({"enabled", "status"}), item));
  return sim::EncodeOnboardDevData(statuses);
}

Bytes OnboardExtendedData(const Field& field) {
  std::vector<sim::ExtendedDeviceEntry> devices;
  for (const Field& item : LimitedItems(field, sim::kPlatformDataEntries, "devices")) {
    const FieldMap m = item.Map({"enabled", "status", "bus"});
    sim::ExtendedDeviceEntry& device = devices.emplace_back();
    device.status = DeviceStatus(m, item);
    if (std::optional<Field> bus = m.Get("bus"))
      device.busNumber = static_cast<std::uint8_t>(bus->Integer(255));
  }
  return sim::EncodeOnboardDevExtendedData(devices);
}

std::uint8_t MemoryType(const Field& field) {
  if (field.IsScalar() && !std::isdigit(static_cast<unsigned char>(field.Text()[0]))) {
    struct Named {
      const char* name;
      std::uint8_t value;
    };
    static constexpr Named kTypes[] = {
        {"other", 0x01}, {"unknown", 0x02},      {"DRAM", 0x03}, {"SDRAM", 0x0F}, {"DDR", 0x12},
        {"DDR2", 0x13},  {"DDR2_FB_DIMM", 0x14}, {"DDR3", 0x18}, {"DDR4", 0x1A},  {"DDR5", 0x22}};
    for (const Named& t : kTypes) {
      if (field.Text() == t.name) return t.value;
    }
    field.Fail(
        "expected a Memory Type (SDRAM, DDR, DDR2, DDR2_FB_DIMM, DDR3, DDR4, DDR5, other, "
        "unknown or a number), found \"" +
        field.Text() + "\"");
  }
  return static_cast<std::uint8_t>(field.Integer(255));
}

// The key's integer, at most what the member's bytes hold, into the member; nothing when the
// key is not given.
template <typename T>
void TakeInteger(const FieldMap& m, const char* key, T* member) {
  if (std::optional<Field> given = m.Get(key)) {
    *member = static_cast<T>(given->Integer(MaxOfWidth(sizeof(T))));
  }
}

sim::MemoryDeviceSlot MemorySocket(const FieldMap& m, sim::MemoryArrayRecord& array,
                                   std::size_t j) {
  sim::MemoryDeviceSlot slot;
  TakeInteger(m, "total_width", &slot.totalWidth);
  TakeInteger(m, "size", &slot.size);
  TakeInteger(m, "device_set", &slot.deviceSet);
  TakeInteger(m, "speed", &slot.speed);
  TakeInteger(m, "extended_size", &slot.extendedSize);
  TakeInteger(m, "configured_clock_speed", &slot.configuredClockSpeed);
  TakeInteger(m, "type_detail", &slot.typeDetail);
  if (std::optional<Field> type = m.Get("memory_type")) slot.memoryType = MemoryType(*type);
  if (std::optional<Field> smbus = m.Get("smbus")) {
    SmbusAddress(*smbus);
    TakeInteger(m, "smbus", &array.smbusAddresses[j]);
  }
  return slot;
}

Bytes MemoryData(const Field& field) {
  const std::vector<Field> arrays = field.Items();
  if (arrays.size() > 255) arrays[255].Fail("MemoryArrayCount counts at most 255 arrays");
  std::vector<sim::MemoryArrayRecord> records;
  for (const Field& item : arrays) {
    const FieldMap m = item.Map(
        {"maximum_capacity", "extended_maximum_capacity", "starting_address", "ending_address",
         "partition_width", "extended_starting_address", "extended_ending_address", "sockets"});
    sim::MemoryArrayRecord& array = records.emplace_back();
    TakeInteger(m, "maximum_capacity", &array.maximumCapacity);
    TakeInteger(m, "starting_address", &array.startingAddress);
    TakeInteger(m, "ending_address", &array.endingAddress);
    TakeInteger(m, "partition_width", &array.partitionWidth);
    TakeInteger(m, "extended_starting_address", &array.extendedStartingAddress);
    TakeInteger(m, "extended_ending_address", &array.extendedEndingAddress);
    TakeInteger(m, "extended_maximum_capacity", &array.extendedMaximumCapacity);
    const std::optional<Field> sockets = m.Get("sockets");
    if (!sockets) continue;
    const std::vector<Field> items = sockets->Items();
    if (items.size() > sim::kMemoryDeviceSlots) {
      items[sim::kMemoryDeviceSlots].Fail("an array record describes at most 4 sockets");
    }
    for (std::size_t j = 0; j < items.size(); ++j) {
      const FieldMap sm =
          items[j].Map({"total_width", "size", "device_set", "memory_type", "speed",
                        "extended_size", "configured_clock_speed", "type_detail", "smbus"});
      array.slots[j] = MemorySocket(sm, array, j);
    }
  }
  return sim::EncodeMemoryData(records);
}

// The terminating NUL is part of the variable's data, so an empty text gives one byte, not none.
Bytes TextWithNul(const std::string& text) {
  Bytes data(text.begin(), text.end());
  data.push_back(0);
  return data;
}

// A single text is stored as written, so it may already hold several codes; a list is joined with
// semicolons, so [en, fr] becomes "en;fr" and a NUL.
Bytes LangCodes(const Field& field) {
  if (field.IsScalar()) return TextWithNul(field.Text());
  std::string joined;
  for (const Field& code : field.Items()) {
    const std::string text = code.Text();
    // A semicolon inside a list item would turn one item into two codes once joined.
    if (text.find(';') != std::string::npos) code.Fail("a language code cannot hold ';'");
    joined += (joined.empty() ? "" : ";") + text;
  }
  return TextWithNul(joined);
}

Bytes LangText(const Field& field) {
  return TextWithNul(field.Text());
}

// Turns each key into a variable under its firmware name and vendor GUID, encoded by the matching
// reader or taken from raw hex. Keys not given add nothing, so the variable is absent, not empty.
// The memory key also records where its sockets are written, and duplicates are looked for once
// all variables are in.
void ReadVariables(const Field& field, PlatformDescription* d) {
  const FieldMap map = field.Map({"slots", "onboard_devices", "onboard_devices_extended", "memory",
                                  "platform_lang_codes", "platform_lang", "other"});
  auto add = [&](const char* name, const EFI_GUID& vendor, Bytes data) {
    d->variables.push_back({name, vendor, std::move(data)});
  };
  if (auto f = map.Get("slots"))
    add("SLOTS DATA", kPlatformDataVariableGuid, VariableData(*f, SlotsData));
  if (auto f = map.Get("onboard_devices")) {
    add("ONBOARD DEV DATA", kPlatformDataVariableGuid, VariableData(*f, OnboardData));
  }
  if (auto f = map.Get("onboard_devices_extended")) {
    add("ONBOARD DEV EXTENDED DATA", kPlatformDataVariableGuid,
        VariableData(*f, OnboardExtendedData));
  }
  if (auto f = map.Get("memory")) {
    add("MEMORY DATA", kPlatformDataVariableGuid, VariableData(*f, MemoryData));
    d->memoryDataWhere = f->Where() + ": " + f->Path();
    // Raw hex has no sockets to point at, so the list of places stays empty and messages fall back
    // to memoryDataWhere.
    if (!f->IsMap()) {
      // Where each socket is written, for checks that name it.
      for (const Field& array : f->Items()) {
        std::vector<std::string> places;
        const FieldMap m = array.Map(
            {"maximum_capacity", "extended_maximum_capacity", "starting_address", "ending_address",
             "partition_width", "extended_starting_address", "extended_ending_address", "sockets"});
        if (std::optional<Field> sockets = m.Get("sockets")) {
          for (const Field& socket : sockets->Items())
            places.push_back(socket.Where() + ": " + socket.Path());
        }
        // Added even for an array without sockets, so that the outer index stays equal to the
        // array's index in the data.
        d->memorySocketWhere.push_back(std::move(places));
      }
    }
  }
  if (auto f = map.Get("platform_lang_codes")) {
    add("PlatformLangCodes", kGlobalVariableGuid, VariableData(*f, LangCodes));
  }
  if (auto f = map.Get("platform_lang"))
    add("PlatformLang", kGlobalVariableGuid, VariableData(*f, LangText));
  if (auto f = map.Get("other")) {
    for (const Field& item : f->Items()) {
      const FieldMap m = item.Map({"name", "guid", "hex", "text"});
      // Unlike the keys above, these entries choose their own name and GUID, so they may also
      // collide with a variable already added; the test at the end catches that.
      const std::string name = m.Require("name").Text();
      if (name.empty()) m.Require("name").Fail("a variable needs a name");
      std::optional<EFI_GUID> guid = ParseGuid(m.Require("guid").Text());
      if (!guid) m.Require("guid").Fail("expected a GUID as 8-4-4-4-12 hex digits");
      if (m.Has("hex") == m.Has("text")) item.Fail("give the value as either hex or text");
      // Hex is stored exactly as given, while text gets a terminating NUL, so a text without one
      // has to be written as hex.
      Bytes data =
          m.Has("hex") ? HexField(m.Require("hex")) : TextWithNul(m.Require("text").Text());
      d->variables.push_back({name, *guid, std::move(data)});
    }
  }
  // Both parts form the key, so the same name under two GUIDs is allowed. Writing memory and also
  // MEMORY DATA under the same GUID in other is refused here. The GUID is kept as text, which a
  // set can order.
  std::set<std::pair<std::string, std::string>> names;  // name and vendor GUID
  for (const Variable& v : d->variables) {
    if (!names.emplace(v.name, FormatGuid(v.vendor)).second) {
      field.Fail("the variable \"" + v.name + "\" is given twice");
    }
  }
}

// ---- legacy, firmware memory and faults ---------------------------------------------------------

// firmware_memory: where the firmware's memory lies.
//   above_4gib: true to take the pool and AllocateAnyPages pages from above 4 GiB (pages asked
//               for below 4 GiB still come from below)
bool ReadFirmwareMemoryAbove4GiB(const Field& field) {
  const FieldMap map = field.Map({"above_4gib"});
  if (auto f = map.Get("above_4gib")) return f->Boolean();
  return false;
}

LegacyParties ReadLegacy(const Field& field) {
  // Keys left out keep the values LegacyParties starts with.
  const FieldMap map = field.Map({"region2", "bios", "image_service", "compatibility_table"});
  LegacyParties legacy;
  if (auto f = map.Get("region2")) legacy.region2 = f->Boolean();
  if (auto f = map.Get("bios")) legacy.bios = f->Boolean();
  if (auto f = map.Get("image_service")) legacy.imageService = f->Boolean();
  if (auto f = map.Get("compatibility_table")) {
    const std::uint64_t address = f->Integer(0xFFFFFFFF);
    // 0xFFFF0 is the last 16-byte boundary below 1 MB. 0xF0000 passes, while 0xF0008 is in range
    // but off the boundary and is refused.
    if (address < 0xE0000 || address > 0xFFFF0 || address % 16 != 0) {
      f->Fail("the compatibility table stands on a 16-byte boundary from 0xE0000 to 0xFFFF0");
    }
    legacy.compatibilityTable = static_cast<std::uint32_t>(address);
    legacy.compatibilityTableWhere = f->Where() + ": " + f->Path();
  }
  return legacy;
}

// Success is refused along with unknown names, since a fault that returns success would not make
// the call fail.
EFI_STATUS StatusField(const Field& field) {
  std::optional<EFI_STATUS> status = StatusFromName(field.Text());
  if (!status || *status == EFI_SUCCESS) {
    field.Fail("expected a UEFI error status name such as EFI_OUT_OF_RESOURCES, found \"" +
               field.Text() + "\"");
  }
  return *status;
}

// Each entry is one of three kinds: a failing service call, an error from CSM16, or a failing
// module placement. Service calls split again: with smbus the entry fails reads of one module,
// without it the entry fails calls by count, and the two sets of keys may not be mixed.
std::vector<Fault> ReadFaults(const Field& field) {
  std::vector<Fault> faults;
  for (const Field& item : field.Items()) {
    const FieldMap m = item.Map({"service", "nth", "every", "status", "smbus", "offset",
                                 "csm16_error", "module_placement_fails"});
    Fault fault;
    fault.where = item.Where();
    const int kinds = m.Has("service") + m.Has("csm16_error") + m.Has("module_placement_fails");
    if (kinds != 1) item.Fail("give exactly one of service, csm16_error or module_placement_fails");
    if (std::optional<Field> ax = m.Get("csm16_error")) {
      fault.kind = Fault::Kind::Csm16Error;
      fault.ax = static_cast<std::uint16_t>(ax->Integer(0xFFFF));
      if (fault.ax == 0) ax->Fail("AX 0 means success; give the failing AX");
    } else if (std::optional<Field> placement = m.Get("module_placement_fails")) {
      fault.kind = Fault::Kind::ModulePlacement;
      // false switches the entry off: it is left out of the result, so the list may be shorter
      // than what is written.
      if (!placement->Boolean()) continue;
    } else {
      const Field service = m.Require("service");
      fault.service = service.Text();
      // The name must match exactly, with case. A misspelt service is refused here, as it would
      // otherwise make a fault that matches no call.
      if (std::none_of(kFaultableServices.begin(), kFaultableServices.end(),
                       [&](const char* name) { return fault.service == name; })) {
        service.Fail("no service is named \"" + fault.service + "\" (services: " + ServiceList() +
                     ")");
      }
      fault.status = StatusField(m.Require("status"));
      if (m.Has("smbus")) {
        if (fault.service != "ReadSpdByte") m.Require("smbus").Fail("smbus applies to ReadSpdByte");
        if (m.Has("nth") || m.Has("every"))
          item.Fail("a module's failing reads take no nth or every");
        // This kind picks calls by module address and, if given, by byte offset. Without an offset
        // the field keeps its initial state, so the fault is not tied to one byte.
        fault.kind = Fault::Kind::SpdRead;
        fault.smbusAddress = SmbusAddress(m.Require("smbus"));
        if (auto offset = m.Get("offset")) fault.offset = offset->Integer(UINT64_MAX);
      } else {
        if (m.Has("offset")) m.Require("offset").Fail("offset applies with smbus");
        // As with file and hex, equal answers mean both or neither. Then nth: 1 fails the first
        // call, and every: true leaves fault.nth at its initial value.
        if (m.Has("nth") == m.Has("every")) item.Fail("give either nth (from 1) or every: true");
        if (auto nth = m.Get("nth")) {
          fault.nth = static_cast<unsigned>(nth->Integer(1000000));
          if (fault.nth == 0) nth->Fail("calls are counted from 1");
        } else if (!m.Require("every").Boolean()) {
          m.Require("every").Fail("every: false fails nothing; leave the entry out");
        }
      }
    }
    faults.push_back(std::move(fault));
  }
  return faults;
}

// settings: the driver's build settings, each off unless named.
//   entry_points: "2" (the 2.x entry point, the default), "2+3" (2.x and SMBIOS 3), "3" (SMBIOS
//                 3 only)
//   smbios3_version: the version the SMBIOS 3 entry point names, "3.M" or "3.M.D" (3.0.0)
//   ddr4_ddr5: true to decode DDR4 and DDR5 modules
DriverSettings ReadSettings(const Field& field) {
  const FieldMap m = field.Map({"entry_points", "smbios3_version", "ddr4_ddr5"});
  DriverSettings settings = BuildDriverSettings();
  if (auto f = m.Get("entry_points")) {
    const std::string text = f->Text();
    if (text == "2") {
      settings.EntryPoints = kEntryPointsSmbios2;
    } else if (text == "2+3") {
      settings.EntryPoints = kEntryPointsSmbios2And3;
    } else if (text == "3") {
      settings.EntryPoints = kEntryPointsSmbios3;
    } else {
      f->Fail(
          "expected \"2\" (the 2.x entry point), \"2+3\" (2.x and SMBIOS 3) or \"3\" (SMBIOS 3 "
          "only), found \"" +
          text + "\"");
    }
  }
  if (auto f = m.Get("smbios3_version")) {
    const std::string text = f->Text();
    unsigned major = 0, minor = 0, docrev = 0;
    char extra = 0;
    const int read = std::sscanf(text.c_str(), "%u.%u.%u%c", &major, &minor, &docrev, &extra);
    if ((read != 2 && read != 3) || major != 3 || minor > 255 || docrev > 255) {
      f->Fail("expected an SMBIOS 3 version \"3.M\" or \"3.M.D\", found \"" + text + "\"");
    }
    settings.Smbios3Major = static_cast<UINT8>(major);
    settings.Smbios3Minor = static_cast<UINT8>(minor);
    settings.Smbios3Docrev = static_cast<UINT8>(docrev);
  }
  if (auto f = m.Get("ddr4_ddr5")) settings.DecodeDdr4Ddr5 = f->Boolean() ? 1 : 0;
  return settings;
}

}  // namespace

// Searches sim::StatusName backwards, so both sides share one list of names. Each code is tried as
// it is and as an error, because warnings and errors use the same numbers: EFI_OUT_OF_RESOURCES is
// found as the error form of code 9. Names outside codes 0 to 63 give nullopt.
std::optional<EFI_STATUS> StatusFromName(const std::string& name) {
  for (EFI_STATUS code = 0; code < 64; ++code) {
    for (EFI_STATUS status : {code, EfiError(code)}) {
      if (sim::StatusName(status) == name) return status;
    }
  }
  return std::nullopt;
}

TableImage LoadTableFile(const std::filesystem::path& file, const EFI_GUID& subtype) {
  TableImage image;
  image.source = TableImage::Source::RawFile;
  image.subtype = subtype;
  image.origin = "table image " + file.string();
  image.file = file.string();
  TableFile read;
  image.table = TableImageOfFile(file, 0xFFFF, &image.notes, "the table image", &read);
  CheckTable(image.table, file.string());
  image.form = FormName(read.form);
  if (read.form != TableFile::Form::Raw)
    image.version = std::to_string(read.major) + "." + std::to_string(read.minor);
  image.volume = BuildTableVolume(image.table, image.subtype);
  return image;
}

std::string TableImage::Site(std::size_t index, std::size_t offset) const {
  if (index < structureWhere.size()) return structureWhere[index];
  const std::string& name = !file.empty() ? file : !where.empty() ? where : origin;
  return (name.empty() ? "" : name + ": ") + "offset " + HexValue(offset, 4);
}

TableImage LoadVolumeTable(const std::filesystem::path& file) {
  std::string error;
  std::optional<Bytes> bytes = ReadFileBytes(file.string(), &error);
  if (!bytes) throw InputError(file.string() + ": cannot read the firmware volume: " + error);
  TableImage image;
  image.source = TableImage::Source::Volume;
  image.volume = *bytes;
  const VolumeTable found = ReadTableVolume(image.volume, file.string());
  image.origin = "firmware volume " + file.string();
  image.file = file.string() + ", table image file";
  image.form = "firmware volume";
  image.volumeHasTable = found.hasSection;
  if (found.hasSection) {
    image.subtype = found.subtype;
    image.table = found.table;
    if (image.table.size() > 0xFFFF) {
      throw InputError(file.string() + ": the table in the table image file is " +
                       std::to_string(image.table.size()) + " bytes; at most 65535 fit");
    }
    CheckTable(image.table, file.string() + ", table image file");
  }
  return image;
}

// Kept apart from loading, so a description whose table the driver would refuse can still be
// loaded. It throws for the first problem that stops the driver and passes over the others.
void CheckTableLoads(const TableImage& table) {
  const TableWalk walk = WalkTable(table.table);
  for (const Problem& problem : walk.problems) {
    if (!problem.refusedAtLoad) continue;
    std::string where = table.where.empty() ? table.origin : table.where;
    for (std::size_t i = 0; i < walk.structures.size() && i < table.structureWhere.size(); ++i) {
      const WalkedStructure& s = walk.structures[i];
      // A structure owns the offsets from its start up to, but not including, start plus span: at
      // 0x40 with a span of 0x20 it owns 0x40 to 0x5F. If none fits, the message keeps the place
      // of the whole table.
      if (problem.offset >= s.offset && problem.offset < s.offset + s.span)
        where = table.structureWhere[i];
    }
    throw InputError(where +
                     ": the driver would refuse this table at load: " + FormatProblem(problem));
  }
}

PlatformDescription LoadPlatformDescription(const std::filesystem::path& file) {
  const Field root = Field::LoadFile(file);
  if (!root.IsMap()) root.Fail("a platform description is a mapping of sections");
  const FieldMap top = root.Map({"name", "settings", "table", "board", "spd", "hob_list",
                                 "variables", "legacy", "firmware_memory", "faults"});
  PlatformDescription d;
  d.file = file;
  d.name = top.Get("name") ? top.Get("name")->Text() : file.stem().string();
  if (auto f = top.Get("settings")) {
    d.settings = ReadSettings(*f);
    d.settingsWhere = f->Where() + ": settings";
  }
  d.table = ReadTable(top.Require("table"));
  if (auto f = top.Get("board")) d.board = ReadBoard(*f);
  if (auto f = top.Get("spd")) ReadSpd(*f, &d);
  if (auto f = top.Get("hob_list")) d.hobList = f->Boolean();
  if (auto f = top.Get("variables")) ReadVariables(*f, &d);
  if (auto f = top.Get("legacy")) d.legacy = ReadLegacy(*f);
  if (auto f = top.Get("firmware_memory")) d.memoryAbove4GiB = ReadFirmwareMemoryAbove4GiB(*f);
  if (auto f = top.Get("faults")) d.faults = ReadFaults(*f);
  if (d.spdHob != PlatformDescription::SpdHob::Absent && !d.hobList) {
    top.Require("hob_list").Fail("the SPD HOB needs the HOB list (hob_list: true)");
  }
  return d;
}

}  // namespace tools
