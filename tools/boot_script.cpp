#include "tools/boot_script.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>
#include <sstream>

#include "sim/firmware.h"
#include "tools/table_image.h"
#include "tools/yaml_fields.h"

namespace tools {
namespace {

using nlohmann::json;

// The arguments each call takes; those in `required` must be given.
struct CallSchema {
  const char* name;
  std::set<std::string> allowed;
  std::set<std::string> required;
  bool returnsHandle = false;  // "as" may name the handle it returns
};

const std::vector<CallSchema>& Schemas() {
  static const std::vector<CallSchema> kSchemas = {
      {"Add", {"producer", "handle", "record"}, {"record"}, true},
      {"UpdateString", {"handle", "string", "text"}, {"handle", "string", "text"}},
      {"Remove", {"handle"}, {"handle"}},
      {"GetNext", {"handle", "type"}, {}, true},
      {"QueryEntryPoint", {}, {}},
      {"QueryScratchArea", {}, {}},
      {"QueryTableSize", {}, {}},
      {"FindFreeHandle", {}, {}, true},
      {"InsertAutoHandle", {"record", "size"}, {"record"}, true},
      {"InsertWithHandle", {"handle", "record", "size"}, {"handle", "record"}, true},
      {"EraseByHandle", {"handle"}, {"handle"}},
      {"CopyOutByHandle", {"handle"}, {"handle"}},
      {"CopyOutByType", {"type", "instance"}, {"type", "instance"}},
      {"ReplaceByHandle", {"handle", "record", "size"}, {"handle", "record"}},
      {"RefreshEntryPoint", {}, {}},
      {"ReadyToBoot", {}, {}},
      {"Table", {}, {}},
  };
  return kSchemas;
}

// Since this never returns, callers may use an optional or a pointer right after the check that
// reports it missing.
[[noreturn]] void LineError(const ScriptCall& c, const std::string& message) {
  throw InputError(c.file + ":" + std::to_string(c.line) + ": " + message);
}

// A "0x14"-style hex string, as handles are written in reports.
std::optional<std::uint64_t> HexNumber(const json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  // Three to 18 characters means "0x" and 1 to 16 digits, so the value fits 64 bits and the shift
  // below cannot lose digits.
  if (text.size() < 3 || text.size() > 18 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
    return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = 2; i < text.size(); ++i) {
    const char ch = text[i];
    const int digit = ch >= '0' && ch <= '9'   ? ch - '0'
                      : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                      : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                               : -1;
    if (digit < 0) return std::nullopt;
    // Each digit moves the earlier ones up four bits: "0x14" gives 1, then 1 << 4 | 4 = 20.
    v = v << 4 | static_cast<std::uint64_t>(digit);
  }
  return v;
}

// Accepts a hex string or a non-negative JSON integer up to `max`, and reports anything else
// against the script line. A decimal string such as "20" is refused, as is 20.0, which JSON
// parsing stores as floating point.
std::uint64_t Unsigned(const ScriptCall& c, const json& value, const std::string& key,
                       std::uint64_t max) {
  if (const std::optional<std::uint64_t> hex = HexNumber(value)) {
    if (*hex > max) LineError(c, key + ": " + value.dump() + " is above " + HexValue(max));
    return *hex;
  }
  // The sign is tested before the unsigned conversion below, which would turn -1 into a huge value
  // and give a misleading range message.
  if (!value.is_number_integer() ||
      (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() < 0)) {
    LineError(c, key + ": expected a JSON integer from 0 to " + std::to_string(max) + ", found " +
                     value.dump() + " (hex is written as a string such as \"0x14\")");
  }
  const std::uint64_t v = value.get<std::uint64_t>();
  if (v > max) {
    LineError(c, key + ": " + std::to_string(v) + " is above " + std::to_string(max));
  }
  return v;
}

// Add measures the record itself (its span up to the double NUL after the formatted area): the
// bytes must hold that span, or the driver would read past the caller's record.
void CheckMeasurable(const ScriptCall& c, const Bytes& record) {
  // Reading byte 1 relies on ParseLine having already refused records shorter than four bytes.
  const std::size_t length = record[1];
  // The search starts at the end of the formatted area, so zeros inside that area do not count.
  // For 01 04 00 00 00 00 the Length is 4 and the pair at offsets 4 and 5 ends the record. A
  // Length beyond the given bytes skips the loop and is reported as an error.
  for (std::size_t p = length; p + 1 < record.size(); ++p) {
    if (record[p] == 0 && record[p + 1] == 0) return;
  }
  LineError(c, "record: Add measures the record from its Length (" + HexValue(length) +
                   ") to the double NUL that ends its strings, and the " +
                   std::to_string(record.size()) + " bytes given hold none");
}

// A name for "as": letters, digits and '_', not starting with a digit.
bool IsName(const std::string& name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin(), name.end(),
                     [](unsigned char ch) { return std::isalnum(ch) || ch == '_'; });
}

// The names given by "as" so far, with the line of each.
using Names = std::map<std::string, int>;

// "as" and a "$NAME" handle, checked against the names the earlier lines gave.
void ReadNames(ScriptCall& c, const json& object, const CallSchema& schema, Names& names) {
  if (object.contains("handle") && object["handle"].is_string() &&
      object["handle"].get_ref<const std::string&>().starts_with("$")) {
    const std::string name = object["handle"].get<std::string>().substr(1);
    if (names.count(name) == 0) {
      LineError(c, "handle: \"$" + name +
                       "\" names no earlier call (a call names its handle with "
                       "\"as\": \"" +
                       name + "\")");
    }
    c.handleName = name;
  }
  if (!object.contains("as")) return;
  if (!schema.returnsHandle) {
    LineError(c, "as: " + c.call +
                     " returns no handle to name (Add, GetNext, FindFreeHandle, "
                     "InsertAutoHandle and InsertWithHandle do)");
  }
  if (!object["as"].is_string() || !IsName(object["as"].get<std::string>())) {
    LineError(c, "as: expected a name of letters, digits and '_' such as \"cpu\", found " +
                     object["as"].dump());
  }
  const std::string name = object["as"].get<std::string>();
  if (const auto earlier = names.find(name); earlier != names.end()) {
    LineError(c, "as: \"" + name + "\" already names the handle of line " +
                     std::to_string(earlier->second));
  }
  names.emplace(name, c.line);
  c.as = name;
}

ScriptCall ParseLine(const std::string& file, int line, const std::string& text, Names& names) {
  ScriptCall c;
  c.file = file;
  c.line = line;
  json object;
  // Keys each object has given so far, innermost object last: a repeated key is refused, as
  // the description reader refuses one, rather than one of the values winning silently.
  std::vector<std::set<std::string>> keys;
  const json::parser_callback_t refuseRepeatedKeys = [&](int, json::parse_event_t event,
                                                         json& parsed) {
    if (event == json::parse_event_t::object_start) keys.emplace_back();
    if (event == json::parse_event_t::object_end && !keys.empty()) keys.pop_back();
    if (event == json::parse_event_t::key && !keys.empty() &&
        !keys.back().insert(parsed.get<std::string>()).second) {
      LineError(c, "\"" + parsed.get<std::string>() + "\" appears twice");
    }
    return true;
  };
  try {
    object = json::parse(text, refuseRepeatedKeys);
  } catch (const json::parse_error& e) {
    LineError(c, std::string("malformed JSON: ") + e.what());
  } catch (const json::exception& e) {
    // A number out of range (1e400) and the like.
    LineError(c, std::string("malformed JSON: ") + e.what());
  }
  if (!object.is_object()) LineError(c, "expected a JSON object such as {\"call\": \"GetNext\"}");
  if (!object.contains("call") || !object["call"].is_string()) {
    LineError(c, "every line names its \"call\" as a string");
  }
  c.call = object["call"].get<std::string>();
  const CallSchema* schema = nullptr;
  for (const CallSchema& s : Schemas()) {
    if (c.call == s.name) schema = &s;
  }
  if (schema == nullptr) {
    std::string names;
    for (const CallSchema& s : Schemas())
      names += (names.empty() ? "" : ", ") + std::string(s.name);
    LineError(c, "no call is named \"" + c.call + "\" (calls: " + names + ")");
  }
  for (const auto& [key, value] : object.items()) {
    if (key == "call" || key == "as") continue;
    if (schema->allowed.count(key) == 0) {
      std::string keys;
      for (const std::string& k : schema->allowed)
        keys += (keys.empty() ? "" : ", ") + k;
      LineError(c,
                c.call + " takes no argument \"" + key + "\"" +
                    (keys.empty() ? std::string(" (it takes none)") : " (it takes: " + keys + ")"));
    }
  }
  for (const std::string& key : schema->required) {
    if (!object.contains(key)) LineError(c, c.call + " needs \"" + key + "\"");
  }
  ReadNames(c, object, *schema, names);
  if (object.contains("handle") && !c.handleName)
    c.handle = Unsigned(c, object["handle"], "handle", 0xFFFF);
  if (object.contains("producer") && !object["producer"].is_null()) {
    c.producer = Unsigned(c, object["producer"], "producer", UINT64_MAX);
  }
  if (object.contains("size")) c.size = Unsigned(c, object["size"], "size", 0xFFFF);
  if (object.contains("string"))
    c.stringNumber = Unsigned(c, object["string"], "string", UINT64_MAX);
  if (object.contains("type")) c.type = Unsigned(c, object["type"], "type", 255);
  if (object.contains("instance")) c.instance = Unsigned(c, object["instance"], "instance", 255);
  if (object.contains("text")) {
    if (!object["text"].is_string()) LineError(c, "text: expected a JSON string");
    c.text = object["text"].get<std::string>();
    if (c.text->find('\0') != std::string::npos) LineError(c, "text: a string cannot hold NUL");
  }
  if (object.contains("record")) {
    if (!object["record"].is_string()) LineError(c, "record: expected a hex string");
    std::string error;
    std::optional<Bytes> bytes = ParseHex(object["record"].get<std::string>(), &error);
    if (!bytes) LineError(c, "record: " + error);
    if (bytes->size() < 4) LineError(c, "record: a record starts with its 4-byte header");
    if (bytes->size() > 0xFFFF) LineError(c, "record: at most 65535 bytes");
    if (c.size && *c.size > bytes->size()) {
      LineError(c, "size " + std::to_string(*c.size) + " exceeds the record's " +
                       std::to_string(bytes->size()) + " bytes");
    }
    if (c.call == "Add") CheckMeasurable(c, *bytes);
    c.record = std::move(*bytes);
  }
  return c;
}

std::uintptr_t Address(const void* p) {
  return reinterpret_cast<std::uintptr_t>(p);
}

// A caller's record in firmware memory (below 4 GiB), released when the call is done.
class CallerBuffer {
 public:
  CallerBuffer(sim::Firmware& fw, const Bytes& bytes) : fw_(fw), size_(bytes.size()) {
    // Asks for at least one byte, so an empty input does not become a zero-size allocation.
    data_ = static_cast<std::uint8_t*>(fw_.HostAllocate(std::max<std::size_t>(size_, 1)));
    std::memcpy(data_, bytes.data(), size_);
  }
  ~CallerBuffer() { fw_.HostFree(data_); }
  // Copying is disabled because two owners would free the same memory.
  CallerBuffer(const CallerBuffer&) = delete;
  CallerBuffer& operator=(const CallerBuffer&) = delete;
  std::uint8_t* Data() const { return data_; }
  Bytes Contents() const { return Bytes(data_, data_ + size_); }
  // Assembles the little-endian handle at offsets 2 and 3 of the record header: bytes 14 00 read
  // as 0x0014. The buffer must hold at least four bytes, which ParseLine ensures for records.
  std::uint16_t HandleField() const { return static_cast<std::uint16_t>(data_[2] | data_[3] << 8); }

 private:
  sim::Firmware& fw_;
  std::size_t size_;
  std::uint8_t* data_;
};

// DescribeResult depends on two digits per byte with no separator, because it halves the length to
// get a byte count.
std::string HexString(const Bytes& bytes) {
  return HexBytes(bytes, '\0');
}

}  // namespace

std::vector<ScriptCall> LoadScript(const std::string& path) {
  std::string error;
  const std::optional<Bytes> bytes = ReadFileBytes(path, &error);
  if (!bytes) throw InputError(path + ": cannot read the script: " + error);
  std::vector<ScriptCall> calls;
  std::istringstream in(std::string(bytes->begin(), bytes->end()));
  std::string text;
  int line = 0;
  Names names;
  while (std::getline(in, text)) {
    ++line;
    const std::size_t start = text.find_first_not_of(" \t\r");
    if (start == std::string::npos || text[start] == '#') continue;
    try {
      calls.push_back(ParseLine(path, line, text, names));
    } catch (const InputError&) {
      throw;
    } catch (const std::exception& e) {
      // Whatever else a line can provoke is still a message about that line.
      throw InputError(path + ":" + std::to_string(line) + ": " + e.what());
    }
  }
  return calls;
}

// The result has three shapes: null for no producer, "image" for the firmware's own image handle,
// and otherwise the handle's numeric value. DescribeResult tells them apart by JSON type.
json ScriptRunner::Producer(EFI_HANDLE producer) const {
  if (producer == nullptr) return nullptr;
  if (producer == session_.Fw().ImageHandle()) return "image";
  return static_cast<std::uint64_t>(Address(producer));
}

// Finds the structure that starts exactly at `address` by walking a fresh snapshot, which supplies
// the extent that a bare record pointer lacks. With the table at 0x1000, a structure at offset
// 0x18 matches 0x1018; an address inside a structure matches nothing. Gives null when there is no
// valid table or no match.
json ScriptRunner::StructureAt(std::uintptr_t address) const {
  const TableSnapshot now = session_.Current();
  if (!now.valid || address < now.tableAddress) return nullptr;
  for (const WalkedStructure& s : WalkTable(now.table).structures) {
    if (now.tableAddress + s.offset == address) return HexString(s.bytes);
  }
  return nullptr;
}

json ScriptRunner::Run(const ScriptCall& given) {
  json result = {{"call", given.call}, {"line", given.line}};
  if (given.as) result["as"] = *given.as;
  ScriptCall c = given;
  if (c.handleName) {
    const std::optional<std::uint16_t> handle = named_.at(*c.handleName);
    if (!handle) {
      // The named call returned no handle: this one is not made rather than made with a guess.
      result["error"] = "\"$" + *c.handleName + "\" names no handle: " + namedBy_.at(*c.handleName);
      return result;
    }
    c.handle = *handle;
  }
  result.update(RunCall(c));
  if (c.as) {
    // The handle the call returned, when it succeeded: Add's SmbiosHandle, the others' handle.
    const bool succeeded = !result.contains("status") || result["status"] == "EFI_SUCCESS";
    const char* key = c.call == "Add" ? "smbios_handle" : "handle";
    if (succeeded && result.contains(key)) {
      named_[*c.as] = result[key].get<std::uint16_t>();
    } else {
      named_[*c.as] = std::nullopt;
      namedBy_[*c.as] = c.call + " of line " + std::to_string(c.line) + " returned " +
                        result.value("status", result.value("error", std::string("none")));
    }
  }
  return result;
}

json ScriptRunner::RunCall(const ScriptCall& c) {
  json result;
  const SmbiosInterface* smbios = session_.Interface();
  if (c.call == "ReadyToBoot") {
    session_.SignalReadyToBoot();
    result["published"] = session_.ConfigurationTableEntry() != 0;
    return result;
  }
  if (c.call == "Table") {
    const TableSnapshot now = session_.Current();
    if (!now.valid) {
      result["error"] = now.error;
      return result;
    }
    result["entry_point"] = HexString(now.entryPoint);
    result["entry_point_address"] = now.entryPointAddress;
    result["table"] = HexString(now.table);
    result["address"] = now.tableAddress;
    result["in_legacy_region"] =
        now.tableAddress >= sim::kLegacyRegionBase && now.tableAddress < sim::kLegacyRegionEnd;
    return result;
  }
  if (smbios == nullptr) {
    result["error"] = "no interface record is installed";
    return result;
  }
  json out = RunStandard(c);
  if (out.is_null()) out = RunExtended(c);
  result.update(out);
  return result;
}

json ScriptRunner::RunStandard(const ScriptCall& c) {
  const SmbiosInterface* smbios = session_.Interface();
  sim::Firmware& fw = session_.Fw();
  json out;
  if (c.call == "Add") {
    CallerBuffer record(fw, *c.record);
    // The interface takes the handle by pointer, so a local copy receives whatever the driver
    // writes and the script call stays unchanged.
    EFI_SMBIOS_HANDLE handle = c.handle.value_or(0);
    auto* producer =
        reinterpret_cast<EFI_HANDLE>(static_cast<std::uintptr_t>(c.producer.value_or(0)));
    const EFI_STATUS status = fw.RunGuarded([&] {
      return smbios->Add(smbios, producer, &handle,
                         reinterpret_cast<EFI_SMBIOS_TABLE_HEADER*>(record.Data()));
    });
    out["status"] = sim::StatusName(status);
    // "handle" is read back from the record's bytes and "smbios_handle" from the in/out argument,
    // so a difference between the two is visible in the result.
    out["handle"] = record.HandleField();
    out["smbios_handle"] = handle;
  } else if (c.call == "UpdateString") {
    EFI_SMBIOS_HANDLE handle = *c.handle;
    UINTN number = *c.stringNumber;
    Bytes text(c.text->begin(), c.text->end());
    // The terminator is added here because JSON strings carry none; an empty text thus becomes a
    // single zero byte.
    text.push_back(0);
    CallerBuffer string(fw, text);
    const EFI_STATUS status = fw.RunGuarded([&] {
      return smbios->UpdateString(smbios, &handle, &number,
                                  reinterpret_cast<CHAR8*>(string.Data()));
    });
    out["status"] = sim::StatusName(status);
  } else if (c.call == "Remove") {
    out["status"] =
        sim::StatusName(fw.RunGuarded([&] { return smbios->Remove(smbios, *c.handle); }));
  } else if (c.call == "GetNext") {
    // Without a handle the walk resumes where the previous GetNext left off, so repeated bare
    // calls step through the table. An explicit handle moves that cursor too.
    EFI_SMBIOS_HANDLE handle = c.handle.value_or(walk_);
    EFI_SMBIOS_TYPE type = c.type.value_or(0);
    EFI_SMBIOS_TABLE_HEADER* record = nullptr;
    EFI_HANDLE producer = nullptr;
    const EFI_STATUS status = fw.RunGuarded([&] {
      // A null type pointer means no filter; passing the address of the default 0 would ask for
      // type 0 only.
      return smbios->GetNext(smbios, &handle, c.type ? &type : nullptr, &record, &producer);
    });
    // Stored whatever the status, so a failed call also decides where the next bare GetNext
    // starts.
    walk_ = handle;
    out["status"] = sim::StatusName(status);
    out["handle"] = handle;
    if (status == EFI_SUCCESS) {
      out["address"] = Address(record);
      out["record"] = StructureAt(Address(record));
      out["producer"] = Producer(producer);
    }
  } else {
    return nullptr;
  }
  return out;
}

json ScriptRunner::RunExtended(const ScriptCall& c) {
  const SmbiosInterface* smbios = session_.Interface();
  sim::Firmware& fw = session_.Fw();
  json out;
  // The record's byte count unless the script gives a size.
  auto sized = [&]() {
    return static_cast<UINT16>(c.size.value_or(static_cast<std::uint16_t>(c.record->size())));
  };
  // Shared by both copy-out calls. The bytes must be read before the buffer is freed, and nothing
  // is freed unless the call succeeded and returned a buffer.
  auto copyOut = [&](EFI_STATUS status, VOID* buffer, UINT16 size) {
    out["status"] = sim::StatusName(status);
    out["size"] = size;
    out["address"] = Address(buffer);
    if (status == EFI_SUCCESS && buffer != nullptr) {
      out["record"] = HexString(fw.ReadPhysical(Address(buffer), size));
      // The copy belongs to the caller, who releases it.
      fw.SystemTable()->BootServices->FreePool(buffer);
    }
  };
  if (c.call == "QueryEntryPoint") {
    // The query calls return a value rather than a status, so their results have no "status" key.
    out["address"] = Address(fw.RunGuarded([&] { return smbios->QueryEntryPoint(); }));
  } else if (c.call == "QueryScratchArea") {
    out["address"] = Address(fw.RunGuarded([&] { return smbios->QueryScratchArea(); }));
  } else if (c.call == "QueryTableSize") {
    out["size"] = fw.RunGuarded([&] { return smbios->QueryTableSize(); });
  } else if (c.call == "FindFreeHandle") {
    out["handle"] = fw.RunGuarded([&] { return smbios->FindFreeHandle(); });
  } else if (c.call == "InsertAutoHandle" || c.call == "InsertWithHandle" ||
             c.call == "ReplaceByHandle") {
    CallerBuffer record(fw, *c.record);
    const UINT16 size = sized();
    const EFI_STATUS status = fw.RunGuarded([&] {
      if (c.call == "InsertAutoHandle") return smbios->InsertAutoHandle(record.Data(), size);
      if (c.call == "InsertWithHandle") {
        return smbios->InsertWithHandle(*c.handle, record.Data(), size);
      }
      return smbios->ReplaceByHandle(*c.handle, record.Data(), size);
    });
    out["status"] = sim::StatusName(status);
    // Taken from the buffer after the call, so it shows a handle the driver wrote into the record,
    // or else the one in the script's own bytes.
    out["handle"] = record.HandleField();
  } else if (c.call == "EraseByHandle") {
    out["status"] =
        sim::StatusName(fw.RunGuarded([&] { return smbios->EraseByHandle(*c.handle); }));
  } else if (c.call == "CopyOutByHandle") {
    VOID* buffer = nullptr;
    UINT16 size = 0;
    const EFI_STATUS status =
        fw.RunGuarded([&] { return smbios->CopyOutByHandle(*c.handle, &buffer, &size); });
    copyOut(status, buffer, size);
  } else if (c.call == "CopyOutByType") {
    VOID* buffer = nullptr;
    UINT16 size = 0;
    const EFI_STATUS status =
        fw.RunGuarded([&] { return smbios->CopyOutByType(*c.type, *c.instance, &buffer, &size); });
    copyOut(status, buffer, size);
  } else if (c.call == "RefreshEntryPoint") {
    out["status"] = sim::StatusName(fw.RunGuarded([&] { return smbios->RefreshEntryPoint(); }));
  }
  return out;
}

std::string DescribeResult(const json& r) {
  std::string text = r.value("call", "") + " (line " + std::to_string(r.value("line", 0)) + ")";
  if (r.contains("as")) text += " as $" + r["as"].get<std::string>();
  if (r.contains("status")) text += " -> " + r["status"].get<std::string>();
  if (r.contains("error")) text += " -> " + r["error"].get<std::string>();
  if (r.contains("handle")) text += ", handle " + HexValue(r["handle"].get<std::uint64_t>(), 4);
  if (r.contains("size")) text += ", size " + std::to_string(r["size"].get<std::uint64_t>());
  if (r.contains("address") && r["address"].is_number() && !r.contains("in_legacy_region")) {
    text += ", address " + HexValue(r["address"].get<std::uint64_t>(), 8);
  }
  if (r.contains("producer")) {
    text += ", producer " + (r["producer"].is_null() ? std::string("none")
                             : r["producer"].is_string()
                                 ? r["producer"].get<std::string>()
                                 : HexValue(r["producer"].get<std::uint64_t>()));
  }
  if (r.contains("record") && r["record"].is_string()) {
    const std::string& hex = r["record"].get_ref<const std::string&>();
    text += ", record " + std::to_string(hex.size() / 2) + " bytes";
    if (hex.size() >= 2) {
      text += " (type " + std::to_string(std::stoul(hex.substr(0, 2), nullptr, 16)) + ")";
    }
  }
  if (r.contains("published"))
    text += r["published"].get<bool>() ? " -> published" : " -> not published";
  if (r.contains("in_legacy_region")) {
    text += ", table at " + HexValue(r["address"].get<std::uint64_t>(), 8) +
            (r["in_legacy_region"].get<bool>() ? " (legacy region)" : " (pool)");
  }
  return text;
}

}  // namespace tools
