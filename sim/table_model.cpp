// The model of the structure table (sim/table_model.h). It keeps the table as a list of
// structures in table order and a map of the handles held, and measures everything itself,
// byte by byte; it shares no code with the driver.
#include "sim/table_model.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "sim/invariants.h"

namespace sim {

namespace {

constexpr std::uint8_t kEndType = 127;
constexpr std::uint16_t kEnumeration = 0xFFFE;
constexpr std::uint16_t kAutomatic = 0xFFFF;
constexpr std::size_t kMaxLength = 0xFFFF;
constexpr std::size_t kHighestStringNumber = 255;
constexpr std::size_t kLongestString = 254;
constexpr std::size_t kEntryPointLength = 0x1F;

std::string Hex(std::uint64_t value) {
  return ViolationHex(value);
}

void PutU16(ModelBytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// The first position from `from` at which two NULs follow each other, both inside `limit`
// bytes; `limit` when there is none.
std::size_t FirstNulPair(const std::uint8_t* bytes, std::size_t limit, std::size_t from) {
  for (std::size_t p = from; p + 1 < limit; ++p) {
    if (bytes[p] == 0 && bytes[p + 1] == 0) return p;
  }
  return limit;
}

ModelBytes WithHandle(ModelBytes s, std::uint16_t handle) {
  PutU16(s, 2, handle);
  return s;
}

// The structure with string n (one the structure has) replaced: the bytes before the string,
// the new string and its NUL, then everything after the old string's NUL through the closing
// pair.
ModelBytes WithString(const ModelBytes& s, std::size_t n, const std::string& text) {
  std::size_t start = s[1];
  for (std::size_t k = 1; k < n; ++k) {
    while (s[start] != 0)
      ++start;
    ++start;
  }
  std::size_t end = start;
  while (s[end] != 0)
    ++end;
  const std::size_t pair = FirstNulPair(s.data(), s.size(), start);
  ModelBytes out(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(start));
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
  out.insert(out.end(), s.begin() + static_cast<std::ptrdiff_t>(end + 1),
             s.begin() + static_cast<std::ptrdiff_t>(pair + 2));
  return out;
}

std::uint8_t Checksum(const ModelBytes& b, std::size_t from, std::size_t count) {
  std::uint8_t sum = 0;
  for (std::size_t i = from; i < from + count; ++i)
    sum = static_cast<std::uint8_t>(sum + b[i]);
  return static_cast<std::uint8_t>(0x100 - sum);
}

}  // namespace

std::uint16_t ModelHandle(const ModelBytes& structure) {
  return static_cast<std::uint16_t>(structure[2] | structure[3] << 8);
}

std::size_t ModelStringCount(const ModelBytes& structure) {
  const std::size_t length = structure[1];
  const std::size_t pair = FirstNulPair(structure.data(), structure.size(), length);
  // Two NULs right after the formatted area: no strings. Otherwise each NUL up to the first of
  // the closing pair ends a string (an empty first string included).
  if (pair == length) return 0;
  return static_cast<std::size_t>(
      std::count(structure.begin() + static_cast<std::ptrdiff_t>(length),
                 structure.begin() + static_cast<std::ptrdiff_t>(pair + 1), 0));
}

std::optional<std::vector<ModelBytes>> WalkStructures(const std::uint8_t* table, std::size_t length,
                                                      std::string* failure) {
  std::vector<ModelBytes> structures;
  const auto fail = [&](std::string reason) -> std::optional<std::vector<ModelBytes>> {
    if (failure != nullptr) *failure = std::move(reason);
    return std::nullopt;
  };
  std::size_t at = 0;
  for (;;) {
    if (length < 4 || at > length - 4) {
      return fail("no end-of-table structure within the image's " + std::to_string(length) +
                  " bytes");
    }
    const std::size_t formatted = table[at + 1];
    if (formatted < 4) {
      return fail("the structure at offset " + Hex(at) + " has Length " +
                  std::to_string(formatted));
    }
    const std::size_t pair = FirstNulPair(table, length, at + formatted);
    if (pair == length) {
      return fail("the string-set of the structure at offset " + Hex(at) +
                  " does not close inside the image");
    }
    structures.emplace_back(table + at, table + pair + 2);
    if (table[at] == kEndType) return structures;
    at = pair + 2;
  }
}

ImageModel ReadTableImage(const std::uint8_t* image, std::size_t length) {
  ImageModel model;
  model.length = length;
  const auto refuse = [&](std::string reason) {
    model.structures.clear();
    model.reason = std::move(reason);
    return model;
  };
  if (length > kMaxLength) return refuse("the image is longer than 65535 bytes");
  std::string failure;
  std::optional<std::vector<ModelBytes>> walked = WalkStructures(image, length, &failure);
  if (!walked) return refuse(failure);
  model.structures = std::move(*walked);
  std::vector<bool> held(0x10000, false);
  for (std::size_t i = 0; i + 1 < model.structures.size(); ++i) {
    const std::uint16_t handle = ModelHandle(model.structures[i]);
    if (handle >= kEnumeration)
      return refuse("a structure holds the reserved handle " + Hex(handle));
    if (held[handle]) return refuse("two structures hold handle " + Hex(handle));
    held[handle] = true;
  }
  // The end-of-table structure takes the lowest free handle from the last structure's plus one.
  std::uint32_t sealed = 0;
  if (model.structures.size() > 1) {
    const std::uint32_t last = ModelHandle(model.structures[model.structures.size() - 2]);
    sealed = last + 1;
    model.sealPassesHeldHandles = sealed < kEnumeration && held[sealed];
    while (sealed < kEnumeration && held[sealed])
      ++sealed;
    if (sealed >= kEnumeration) {
      return refuse("no handle is left below 0xFFFE for the end-of-table structure after " +
                    Hex(last));
    }
  }
  PutU16(model.structures.back(), 2, static_cast<std::uint16_t>(sealed));
  model.acceptable = true;
  return model;
}

bool FaultPlan::Fails(const char* service) {
  if (std::find(services_.begin(), services_.end(), service) == services_.end()) return false;
  ++seen_;
  return sticky_ ? seen_ >= nth_ : seen_ == nth_;
}

TableModel::TableModel(const ImageModel& image, EFI_HANDLE imageHandle)
    : structures_(image.structures),
      held_(0x10000, false),
      bufferLength_(static_cast<std::uint16_t>(image.length)) {
  // The image's handles are distinct: each takes the next slot while there is one.
  for (const ModelBytes& s : structures_) {
    held_[ModelHandle(s)] = true;
    if (registry_.size() < kProducerSlots) registry_.push_back({ModelHandle(s), imageHandle});
  }
}

std::uint16_t TableModel::EndHandle() const {
  return ModelHandle(structures_.back());
}

void TableModel::Measure() const {
  if (measured_) return;
  bytes_.clear();
  largest_ = 0;
  for (std::size_t i = 0; i < structures_.size(); ++i) {
    bytes_.insert(bytes_.end(), structures_[i].begin(), structures_[i].end());
    if (i + 1 < structures_.size()) largest_ = std::max(largest_, structures_[i].size());
  }
  measured_ = true;
}

const ModelBytes& TableModel::Bytes() const {
  Measure();
  return bytes_;
}

std::size_t TableModel::Used() const {
  return Bytes().size();
}

std::size_t TableModel::Largest() const {
  Measure();
  return largest_;
}

std::size_t TableModel::OffsetOf(std::size_t index) const {
  std::size_t at = 0;
  for (std::size_t i = 0; i < index; ++i)
    at += structures_[i].size();
  return at;
}

std::optional<std::size_t> TableModel::Find(std::uint16_t handle) const {
  if (!Held(handle)) return std::nullopt;
  for (std::size_t i = 0; i < structures_.size(); ++i) {
    if (ModelHandle(structures_[i]) == handle) return i;
  }
  return std::nullopt;
}

ModelBytes TableModel::BytesAt(std::size_t at, std::size_t count) const {
  const ModelBytes& all = Bytes();
  return ModelBytes(all.begin() + static_cast<std::ptrdiff_t>(at),
                    all.begin() + static_cast<std::ptrdiff_t>(at + count));
}

ModelBytes TableModel::EntryPoint(std::uint32_t tableAddress) const {
  ModelBytes ep(kEntryPointLength, 0);
  std::memcpy(ep.data(), "_SM_", 4);
  ep[0x05] = kEntryPointLength;
  ep[0x06] = 2;  // SMBIOS 2.7
  ep[0x07] = 7;
  PutU16(ep, 0x08, static_cast<std::uint16_t>(Largest()));
  std::memcpy(ep.data() + 0x10, "_DMI_", 5);
  PutU16(ep, 0x16, static_cast<std::uint16_t>(Used()));
  PutU16(ep, 0x18, static_cast<std::uint16_t>(tableAddress));
  PutU16(ep, 0x1A, static_cast<std::uint16_t>(tableAddress >> 16));
  PutU16(ep, 0x1C, static_cast<std::uint16_t>(structures_.size()));
  ep[0x1E] = 0x27;
  ep[0x15] = Checksum(ep, 0x10, 15);
  ep[0x04] = Checksum(ep, 0, kEntryPointLength);
  return ep;
}

ModelBytes TableModel::EntryPoint3(std::uint64_t tableAddress) const {
  ModelBytes ep(0x18, 0);
  std::memcpy(ep.data(), "_SM3_", 5);
  ep[0x06] = 0x18;
  ep[0x07] = smbios3Version_[0];
  ep[0x08] = smbios3Version_[1];
  ep[0x09] = smbios3Version_[2];
  ep[0x0A] = 1;  // entry point revision
  const std::size_t used = Used();
  for (std::size_t i = 0; i < 4; ++i)
    ep[0x0C + i] = static_cast<std::uint8_t>(used >> (8 * i));
  for (std::size_t i = 0; i < 8; ++i)
    ep[0x10 + i] = static_cast<std::uint8_t>(tableAddress >> (8 * i));
  ep[0x05] = Checksum(ep, 0, 0x18);
  return ep;
}

EFI_HANDLE TableModel::ProducerOf(std::uint16_t handle) const {
  for (const ProducerSlot& slot : registry_) {
    if (slot.handle == handle) return slot.producer;
  }
  return nullptr;
}

void TableModel::Record(std::uint16_t handle, EFI_HANDLE producer) {
  // 0xFFFF is the registry's empty key: never recorded.
  if (handle == kAutomatic) return;
  for (ProducerSlot& slot : registry_) {
    if (slot.handle == handle) {
      slot.producer = producer;
      return;
    }
  }
  if (registry_.size() < kProducerSlots) registry_.push_back({handle, producer});
}

void TableModel::Forget(std::uint16_t handle) {
  std::erase_if(registry_, [&](const ProducerSlot& slot) { return slot.handle == handle; });
}

void TableModel::Hold(std::uint16_t handle, bool held) {
  held_[handle] = held;
}

void TableModel::RaiseEnd(std::uint16_t raised) {
  Changed();
  ModelBytes& end = structures_.back();
  Hold(ModelHandle(end), false);
  PutU16(end, 2, raised);
  Hold(raised, true);
}

bool TableModel::BracketOpens(FaultPlan& faults, EFI_STATUS* status) const {
  // The table's legacy area first, then the F segment holding the entry point.
  const bool area = regionKnown_ && inLegacyRegion_;
  const bool segment = regionKnown_ && entryPointInFSegment_;
  if ((area && faults.Fails("UnLock")) || (segment && faults.Fails("UnLock"))) {
    *status = faults.Status();
    return false;
  }
  return true;
}

bool TableModel::TableBufferFails(FaultPlan& faults) const {
  if (faults.Fails("AllocatePool")) return true;
  return poolAbove4GiB_ && smbios2_ && faults.Fails("AllocatePages");
}

EFI_STATUS TableModel::CheckRecord(const ModelRecord& record) const {
  const ModelBytes& r = record.bytes;
  const std::size_t size = r.size();
  // One whole structure of exactly Size bytes, its closing NUL pair its last two bytes.
  const bool whole = size >= 4 && r[1] >= 4 && size >= r[1] + 2u && r[size - 2] == 0 &&
                     r[size - 1] == 0 && FirstNulPair(r.data(), size, r[1]) == size - 2;
  if (!whole) return EFI_PROTOCOL_ERROR;
  // An end-of-table record would hide every structure after it.
  if (r[0] == kEndType) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

std::optional<std::uint16_t> TableModel::RaisedHandle(std::uint16_t inserted) const {
  std::uint32_t candidate = std::max<std::uint32_t>(EndHandle(), inserted) + 1;
  while (candidate < kEnumeration && Held(static_cast<std::uint16_t>(candidate)))
    ++candidate;
  if (candidate >= kEnumeration) return std::nullopt;
  return static_cast<std::uint16_t>(candidate);
}

std::size_t TableModel::Landing(std::uint16_t handle, std::optional<std::size_t> skip) const {
  for (std::size_t i = 0; i + 1 < structures_.size(); ++i) {
    if (i != skip && ModelHandle(structures_[i]) > handle) return i;
  }
  return structures_.size() - 1;
}

EFI_STATUS TableModel::Insert(const ModelRecord& record, std::uint16_t handle, FaultPlan& faults,
                              std::uint16_t* assigned) {
  EFI_STATUS status = EFI_SUCCESS;
  if (!BracketOpens(faults, &status)) return status;
  if (handle != kAutomatic && (handle == kEnumeration || Held(handle))) {
    return EFI_INVALID_PARAMETER;
  }
  status = CheckRecord(record);
  if (EFI_ERROR(status)) return status;
  const std::uint16_t given = handle == kAutomatic ? EndHandle() : handle;
  const std::optional<std::uint16_t> raised = RaisedHandle(given);
  if (!raised) return EFI_OUT_OF_RESOURCES;
  const std::size_t size = record.bytes.size();
  if (!inLegacyRegion_ && bufferLength_ + size > kMaxLength) return EFI_OUT_OF_RESOURCES;
  // The snapshot, then (outside the legacy region) the new buffer.
  if (faults.Fails("AllocatePool")) return EFI_OUT_OF_RESOURCES;
  if (inLegacyRegion_) {
    if (Used() + size > bufferLength_) return EFI_OUT_OF_RESOURCES;
  } else if (TableBufferFails(faults)) {
    return EFI_OUT_OF_RESOURCES;
  }
  const std::size_t at = Landing(handle, std::nullopt);
  RaiseEnd(*raised);
  structures_.insert(structures_.begin() + static_cast<std::ptrdiff_t>(at),
                     WithHandle(record.bytes, given));
  Hold(given, true);
  if (!inLegacyRegion_) bufferLength_ = static_cast<std::uint16_t>(bufferLength_ + size);
  if (assigned != nullptr) *assigned = given;
  return EFI_SUCCESS;
}

EFI_STATUS TableModel::Delete(std::size_t index, FaultPlan& faults) {
  EFI_STATUS status = EFI_SUCCESS;
  if (!BracketOpens(faults, &status)) return status;
  // Every walk depends on the end-of-table structure.
  if (index + 1 == structures_.size()) return EFI_INVALID_PARAMETER;
  if (!inLegacyRegion_ && TableBufferFails(faults)) return EFI_OUT_OF_RESOURCES;
  const std::size_t span = structures_[index].size();
  Changed();
  Hold(ModelHandle(structures_[index]), false);
  structures_.erase(structures_.begin() + static_cast<std::ptrdiff_t>(index));
  if (!inLegacyRegion_) bufferLength_ = static_cast<std::uint16_t>(bufferLength_ - span);
  return EFI_SUCCESS;
}

EFI_STATUS TableModel::Replace(std::size_t index, const ModelRecord& record, FaultPlan& faults) {
  EFI_STATUS status = EFI_SUCCESS;
  if (!BracketOpens(faults, &status)) return status;
  if (index + 1 == structures_.size()) return EFI_INVALID_PARAMETER;
  const std::uint16_t handle = ModelHandle(structures_[index]);
  status = CheckRecord(record);
  if (EFI_ERROR(status)) return status;
  const std::optional<std::uint16_t> raised = RaisedHandle(handle);
  if (!raised) return EFI_OUT_OF_RESOURCES;
  const std::size_t span = structures_[index].size();
  const std::size_t size = record.bytes.size();
  if (!inLegacyRegion_ && bufferLength_ - span + size > kMaxLength) return EFI_OUT_OF_RESOURCES;
  if (faults.Fails("AllocatePool")) return EFI_OUT_OF_RESOURCES;
  if (inLegacyRegion_) {
    if (Used() - span + size > bufferLength_) return EFI_OUT_OF_RESOURCES;
  } else if (TableBufferFails(faults)) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The record lands where an insertion under the handle would land in the table without the
  // old structure.
  const std::size_t landing = Landing(handle, index);
  const std::size_t at = landing > index ? landing - 1 : landing;
  structures_.erase(structures_.begin() + static_cast<std::ptrdiff_t>(index));
  RaiseEnd(*raised);
  structures_.insert(structures_.begin() + static_cast<std::ptrdiff_t>(at),
                     WithHandle(record.bytes, handle));
  if (!inLegacyRegion_) bufferLength_ = static_cast<std::uint16_t>(bufferLength_ - span + size);
  return EFI_SUCCESS;
}

EFI_STATUS TableModel::Add(EFI_HANDLE producer, std::uint16_t* handle, const ModelBytes& memory,
                           bool inTable, FaultPlan& faults) {
  // The record is measured; the caller gives no size. Its span is taken in 16 bits.
  const std::size_t pair = FirstNulPair(memory.data(), memory.size(), memory[1]);
  const auto size = static_cast<std::uint16_t>(pair + 2);
  const ModelRecord record{ModelBytes(memory.begin(), memory.begin() + size), inTable};
  const std::uint16_t requested = *handle;
  // 0 and 0xFFFE ask for an automatic handle; 0xFFFF is no handle a caller may give.
  if (requested == 0 || requested == kEnumeration) {
    std::uint16_t assigned = 0;
    if (EFI_ERROR(Insert(record, kAutomatic, faults, &assigned))) return EFI_OUT_OF_RESOURCES;
    *handle = assigned;
  } else if (requested == kAutomatic || EFI_ERROR(Insert(record, requested, faults))) {
    return EFI_ALREADY_STARTED;
  }
  Record(*handle, producer);
  return EFI_SUCCESS;
}

EFI_STATUS TableModel::UpdateString(std::uint16_t handle, std::uint64_t number,
                                    const std::string& text, FaultPlan& faults) {
  // String number 0 is answered before the handle is looked up.
  if (number == 0) return EFI_NOT_FOUND;
  const std::optional<std::size_t> index = Find(handle);
  if (!index) return EFI_INVALID_PARAMETER;
  const ModelBytes& s = structures_[*index];
  if (number > kHighestStringNumber || number > ModelStringCount(s)) return EFI_NOT_FOUND;
  if (text.empty() || text.size() > kLongestString) return EFI_UNSUPPORTED;
  // The copy the string is replaced in.
  if (faults.Fails("AllocatePool")) return EFI_UNSUPPORTED;
  ModelBytes updated = WithString(s, number, text);
  if (updated.size() > kMaxLength) return EFI_ALREADY_STARTED;
  if (EFI_ERROR(Replace(*index, ModelRecord{std::move(updated), false}, faults))) {
    return EFI_ALREADY_STARTED;
  }
  return EFI_SUCCESS;
}

EFI_STATUS TableModel::Remove(std::uint16_t handle, FaultPlan& faults) {
  const std::optional<std::size_t> index = Find(handle);
  if (!index || EFI_ERROR(Delete(*index, faults))) return EFI_INVALID_PARAMETER;
  Forget(handle);
  return EFI_SUCCESS;
}

TableModel::Found TableModel::GetNext(std::uint16_t handle, const std::uint8_t* type) const {
  const Found none{EFI_NOT_FOUND, kEnumeration, std::nullopt, nullptr};
  std::size_t from = 0;
  if (handle != kEnumeration) {
    const std::optional<std::size_t> at = Find(handle);
    // Nothing follows the end-of-table structure.
    if (!at || *at + 1 == structures_.size()) return none;
    from = *at + 1;
  }
  std::size_t result = from;
  if (type != nullptr) {
    const std::size_t end = structures_.size() - 1;
    result = end;
    for (std::size_t i = from; i < end; ++i) {
      if (structures_[i][0] == *type) {
        result = i;
        break;
      }
    }
    // A filter of 127 finds the end-of-table structure.
    if (result == end && *type != kEndType) return none;
  }
  const std::uint16_t found = ModelHandle(structures_[result]);
  return Found{EFI_SUCCESS, found, result, ProducerOf(found)};
}

std::uint16_t TableModel::FindFreeHandle() const {
  for (std::uint32_t h = 0; h <= kEnumeration; ++h) {
    if (!Held(static_cast<std::uint16_t>(h))) return static_cast<std::uint16_t>(h);
  }
  return kAutomatic;
}

EFI_STATUS TableModel::EraseByHandle(std::uint16_t handle, FaultPlan& faults) {
  const std::optional<std::size_t> index = Find(handle);
  if (!index) return EFI_NOT_FOUND;
  return Delete(*index, faults);
}

EFI_STATUS TableModel::ReplaceByHandle(std::uint16_t handle, const ModelRecord& record,
                                       FaultPlan& faults) {
  const std::optional<std::size_t> index = Find(handle);
  if (!index) return EFI_NOT_FOUND;
  return Replace(*index, record, faults);
}

TableModel::Copy TableModel::CopyOutByHandle(std::uint16_t handle, FaultPlan& faults) const {
  const std::optional<std::size_t> index = Find(handle);
  if (!index) return Copy{EFI_INVALID_PARAMETER, std::nullopt};
  if (faults.Fails("AllocatePool")) return Copy{EFI_OUT_OF_RESOURCES, std::nullopt};
  return Copy{EFI_SUCCESS, index};
}

TableModel::Copy TableModel::CopyOutByType(std::uint8_t type, std::uint8_t n,
                                           FaultPlan& faults) const {
  const std::size_t end = structures_.size() - 1;
  std::optional<std::size_t> index;
  if (type == kEndType) {
    // The end-of-table structure, whatever the instance.
    index = end;
  } else if (n > 0) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < end && !index; ++i) {
      if (structures_[i][0] == type && ++seen == n) index = i;
    }
  }
  if (!index) return Copy{EFI_INVALID_PARAMETER, std::nullopt};
  if (faults.Fails("AllocatePool")) return Copy{EFI_OUT_OF_RESOURCES, std::nullopt};
  return Copy{EFI_SUCCESS, index};
}

EFI_STATUS TableModel::PutLanguageStructure(const ModelBytes& structure, FaultPlan& faults) {
  for (std::size_t i = 0; i + 1 < structures_.size(); ++i) {
    if (structures_[i][0] == 13) return Replace(i, ModelRecord{structure, false}, faults);
  }
  return Insert(ModelRecord{structure, false}, kAutomatic, faults);
}

// ---- The comparison -------------------------------------------------------------------------

namespace {

// The entry point's fields by offset, for naming a difference.
struct EntryPointField {
  std::size_t offset;
  std::size_t width;
  const char* name;
};
constexpr EntryPointField kEntryPointFields[] = {
    {0x00, 4, "anchor"},
    {0x04, 1, "checksum"},
    {0x05, 1, "length"},
    {0x06, 2, "version"},
    {0x08, 2, "maximum structure size"},
    {0x0A, 1, "revision"},
    {0x0B, 5, "formatted area"},
    {0x10, 5, "intermediate anchor"},
    {0x15, 1, "intermediate checksum"},
    {0x16, 2, "table length"},
    {0x18, 4, "table address"},
    {0x1C, 2, "structure count"},
    {0x1E, 1, "BCD revision"},
};
constexpr EntryPointField kSmbios3EntryPointFields[] = {
    {0x00, 5, "anchor"},
    {0x05, 1, "checksum"},
    {0x06, 1, "length"},
    {0x07, 3, "version"},
    {0x0A, 1, "revision"},
    {0x0B, 1, "reserved byte"},
    {0x0C, 4, "structure table maximum size"},
    {0x10, 8, "table address"},
};

std::uint64_t FieldValue(const std::uint8_t* bytes, const EntryPointField& field) {
  std::uint64_t v = 0;
  for (std::size_t i = field.width; i-- > 0;)
    v = v << 8 | bytes[field.offset + i];
  return v;
}

void CompareEntryPoint(const char* which, const std::uint8_t* actual, const ModelBytes& expected,
                       const EntryPointField* fields, std::size_t count,
                       std::vector<std::string>* differences) {
  if (actual == nullptr) {
    differences->push_back(std::string(which) + " is missing");
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const EntryPointField& field = fields[i];
    const std::uint64_t is = FieldValue(actual, field);
    const std::uint64_t should = FieldValue(expected.data(), field);
    if (is != should) {
      differences->push_back(std::string(which) + ": " + field.name + " " + Hex(is) +
                             ", the model's " + Hex(should));
    }
  }
}

void CompareTableBytes(const TableModel& model, const DriverView& view,
                       std::vector<std::string>* differences) {
  const std::size_t used = model.Used();
  if (used > view.bufferLength) {
    differences->push_back("the model's table of " + std::to_string(used) +
                           " bytes is longer than the driver's buffer of " +
                           std::to_string(view.bufferLength));
    return;
  }
  if (std::memcmp(view.base, model.Bytes().data(), used) == 0) return;
  std::size_t at = 0;
  const std::vector<ModelBytes>& structures = model.Structures();
  for (std::size_t i = 0; i < structures.size(); ++i) {
    const ModelBytes& s = structures[i];
    if (std::memcmp(view.base + at, s.data(), s.size()) != 0) {
      std::size_t byte = 0;
      while (view.base[at + byte] == s[byte])
        ++byte;
      differences->push_back("structure " + std::to_string(i) + " (type " + std::to_string(s[0]) +
                             ", handle " + Hex(ModelHandle(s)) + ", offset " + Hex(at) +
                             ") differs at its byte " + Hex(byte) + ": " +
                             Hex(view.base[at + byte]) + ", the model's " + Hex(s[byte]));
      return;
    }
    at += s.size();
  }
}

void CompareRegistry(const TableModel& model, const DriverView& view,
                     std::vector<std::string>* differences) {
  const std::vector<ProducerSlot>& slots = model.Registry();
  for (std::size_t i = 0; i < view.registry.size(); ++i) {
    const ProducerSlot expected = i < slots.size() ? slots[i] : ProducerSlot{kAutomatic, nullptr};
    const EFI_HANDLE producer = i < view.producers.size() ? view.producers[i] : nullptr;
    if (view.registry[i] != expected.handle || producer != expected.producer) {
      differences->push_back("producer registry slot " + std::to_string(i) + " holds {" +
                             Hex(view.registry[i]) + ", " +
                             Hex(reinterpret_cast<std::uintptr_t>(producer)) + "}, the model's {" +
                             Hex(expected.handle) + ", " +
                             Hex(reinterpret_cast<std::uintptr_t>(expected.producer)) + "}");
      return;
    }
  }
}

}  // namespace

std::vector<std::string> CompareWithModel(const TableModel& model, const DriverView& view) {
  std::vector<std::string> differences;
  if (view.base == nullptr) {
    differences.push_back("the driver holds no table; the model holds one of " +
                          std::to_string(model.Used()) + " bytes");
    return differences;
  }
  if (view.bufferLength != model.BufferLength()) {
    differences.push_back("BufferLength is " + std::to_string(view.bufferLength) +
                          ", the model's " + std::to_string(model.BufferLength()));
  }
  if (view.inLegacyRegion != model.InLegacyRegion()) {
    differences.push_back(std::string("the table is ") + (view.inLegacyRegion ? "" : "not ") +
                          "in the legacy region; the model's " +
                          (model.InLegacyRegion() ? "is" : "is not"));
  }
  if (view.fromDriverState && view.highestHandle != model.EndHandle()) {
    differences.push_back("HighestHandle is " + Hex(view.highestHandle) + ", the model's " +
                          Hex(model.EndHandle()));
  }
  CompareTableBytes(model, view, &differences);
  if (view.fromDriverState) CompareRegistry(model, view, &differences);
  const auto address = reinterpret_cast<std::uintptr_t>(view.base);
  if (model.PublishesSmbios2()) {
    CompareEntryPoint("the entry point in use", view.entryPoint,
                      model.EntryPoint(static_cast<std::uint32_t>(address)), kEntryPointFields,
                      std::size(kEntryPointFields), &differences);
  } else if (view.entryPoint != nullptr) {
    differences.push_back("a 2.x entry point is in use, which the build does not publish");
  }
  if (model.PublishesSmbios3()) {
    CompareEntryPoint("the SMBIOS 3 entry point in use", view.entryPoint3,
                      model.EntryPoint3(address), kSmbios3EntryPointFields,
                      std::size(kSmbios3EntryPointFields), &differences);
  } else if (view.entryPoint3 != nullptr) {
    differences.push_back("an SMBIOS 3 entry point is in use, which the build does not publish");
  }
  return differences;
}

}  // namespace sim
