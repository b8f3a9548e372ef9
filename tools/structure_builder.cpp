#include "tools/structure_builder.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>

#include "tools/smbios_layouts.h"
#include "tools/table_findings.h"
#include "tools/table_image.h"

namespace tools {
namespace {

constexpr std::uint8_t kEndOfTableType = 127;

struct PendingString {
  std::uint8_t offset;  // of the string-number field
  std::string text;
};

// A structure a description names (`name: DIMM-array-1`), for handle fields that name it.
struct NamedStructure {
  std::uint16_t handle;
  std::uint8_t type;
};
using StructureNames = std::map<std::string, NamedStructure>;

// A handle field's value: a number, or the name of a structure of a type the field may name.
std::uint64_t HandleValue(const Field& value, std::uint8_t type, const FieldLayout& field,
                          const StructureNames& names) {
  const ReferenceField* reference = ReferenceAt(type, field.offset);
  if (reference == nullptr || !value.IsScalar() || value.Text().empty() ||
      std::isdigit(static_cast<unsigned char>(value.Text()[0]))) {
    return value.Integer(MaxOfWidth(field.width));
  }
  const auto found = names.find(value.Text());
  if (found == names.end()) {
    std::string known;
    for (const auto& [name, ignored] : names)
      known += (known.empty() ? "" : ", ") + name;
    value.Fail("no structure is named \"" + value.Text() + "\"" +
               (known.empty() ? " (no structure has a name)" : " (names: " + known + ")"));
  }
  const std::uint8_t named = found->second.type;
  if (named >= 64 || (reference->targets & (std::uint64_t{1} << named)) == 0) {
    value.Fail("\"" + value.Text() + "\" is a type " + std::to_string(named) + " (" +
               TypeName(named) + ") structure; " + field.name + " names " +
               TargetTypesText(reference->targets));
  }
  return found->second.handle;
}

// The number of device entries a type-10 description names ("Device 3 Type" -> 3). A Length
// byte holds at most 125 of the 2-byte entries after the header.
unsigned DevicesNamed(const std::vector<std::pair<std::string, Field>>& fields) {
  constexpr unsigned kMaxDevices = (255 - 4) / 2;
  unsigned devices = 0;
  for (const auto& [name, field] : fields) {
    unsigned n = 0;
    char kind[16] = {};
    if (std::sscanf(name.c_str(), "Device %u %15s", &n, kind) != 2) continue;
    if (n > kMaxDevices) {
      field.Fail("a type 10 structure holds at most " + std::to_string(kMaxDevices) + " devices");
    }
    devices = std::max(devices, n);
  }
  return devices;
}

std::string StringFieldText(const Field& value) {
  if (value.IsMap()) {
    const FieldMap map = value.Map({"text", "width"});
    std::string text = map.Get("text") ? map.Get("text")->Text() : "";
    if (std::optional<Field> width = map.Get("width")) {
      const std::size_t w = width->Integer(254);
      if (text.size() > w) {
        value.Fail("the text has " + std::to_string(text.size()) +
                   " characters, more than its width " + std::to_string(w));
      }
      text.append(w - text.size(), ' ');
    }
    return text;
  }
  return value.Text();
}

void CheckStringText(const Field& where, const std::string& text) {
  if (text.find('\0') != std::string::npos) where.Fail("a string cannot hold a NUL character");
  if (text.size() > 254) where.Fail("a string holds at most 254 characters");
}

Bytes FormattedFromFields(std::uint8_t type, const FieldMap& map, const Field& fieldsNode,
                          const StructureNames& names, std::vector<PendingString>* strings) {
  const auto entries = fieldsNode.Entries();
  std::optional<StructureLayout> layout = LayoutOf(type, {}, DevicesNamed(entries));
  if (!layout) {
    fieldsNode.Fail("type " + std::to_string(type) + " (" + TypeName(type) +
                    ") has no field layout the tools know; give its formatted area as data");
  }
  std::size_t length = layout->standardLength;
  if (std::optional<Field> given = map.Get("length")) {
    length = given->Integer(255);
    if (length < 4) given->Fail("Length must be at least 4 (the header)");
  }
  Bytes formatted(length, 0);
  for (const auto& [name, value] : entries) {
    const FieldLayout* field = nullptr;
    for (const FieldLayout& f : layout->fields) {
      if (f.name == name) field = &f;
    }
    if (field == nullptr) {
      std::string known;
      for (const FieldLayout& f : layout->fields)
        known += (known.empty() ? "" : ", ") + f.name;
      value.Fail("type " + std::to_string(type) + " has no field '" + name + "' (fields: " + known +
                 ")");
    }
    if (field->offset + field->width > length) {
      value.Fail("lies at offset " + HexValue(field->offset) + ", beyond the Length " +
                 HexValue(length));
    }
    std::uint8_t* at = formatted.data() + field->offset;
    switch (field->kind) {
      case FieldKind::Integer: {
        WriteLittleEndian(formatted, field->offset, HandleValue(value, type, *field, names),
                          field->width);
        break;
      }
      case FieldKind::String: {
        const std::string text = StringFieldText(value);
        CheckStringText(value, text);
        if (!text.empty()) strings->push_back({field->offset, text});
        break;
      }
      case FieldKind::Uuid: {
        const std::optional<EFI_GUID> uuid = ParseGuid(value.Text());
        if (!uuid)
          value.Fail("expected a UUID as 8-4-4-4-12 hex digits, found \"" + value.Text() + "\"");
        // SMBIOS 2.6 and later store the first three fields little-endian: the EFI_GUID layout.
        std::memcpy(at, &*uuid, sizeof(EFI_GUID));
        break;
      }
      case FieldKind::Bytes: {
        std::string error;
        std::optional<Bytes> bytes = ParseHex(value.Text(), &error);
        if (!bytes) value.Fail("expected hex bytes: " + error);
        if (bytes->size() != field->width) {
          value.Fail("expected " + std::to_string(field->width) + " bytes, found " +
                     std::to_string(bytes->size()));
        }
        std::copy(bytes->begin(), bytes->end(), at);
        break;
      }
    }
  }
  // Layouts with a variable part are written here without it.
  const bool contained = (type == 2 && formatted.size() > 0x0E && formatted[0x0E] != 0) ||
                         (type == 3 && formatted.size() > 0x14 && formatted[0x13] != 0);
  if (contained) fieldsNode.Fail("contained handles or elements: give this structure as data");
  return formatted;
}

FieldMap StructureMap(const Field& description) {
  return description.Map({"type", "name", "handle", "length", "fields", "data", "strings"});
}

Bytes BuildOne(const Field& description, std::uint16_t defaultHandle, const StructureNames& names,
               std::uint16_t* handleOut) {
  const FieldMap map = StructureMap(description);
  const auto type = static_cast<std::uint8_t>(map.Require("type").Integer(255));
  const auto handle = map.Get("handle")
                          ? static_cast<std::uint16_t>(map.Get("handle")->Integer(0xFFFF))
                          : defaultHandle;
  *handleOut = handle;
  if (map.Has("fields") && map.Has("data")) {
    description.Fail("give either fields or data, not both");
  }
  std::vector<PendingString> strings;
  Bytes formatted;
  if (std::optional<Field> data = map.Get("data")) {
    if (map.Has("length")) map.Require("length").Fail("with data, Length is 4 + the data's bytes");
    std::string error;
    std::optional<Bytes> bytes = ParseHex(data->Text(), &error);
    if (!bytes) data->Fail("expected hex bytes: " + error);
    if (bytes->size() > 251)
      data->Fail("a formatted area holds at most 251 bytes after the header");
    formatted.assign(4, 0);
    formatted.insert(formatted.end(), bytes->begin(), bytes->end());
  } else if (std::optional<Field> fields = map.Get("fields")) {
    formatted = FormattedFromFields(type, map, *fields, names, &strings);
  } else if (type == kEndOfTableType) {
    formatted.assign(4, 0);
  } else if (std::optional<StructureLayout> layout = LayoutOf(type)) {
    formatted.assign(map.Get("length") ? map.Get("length")->Integer(255) : layout->standardLength,
                     0);
    if (formatted.size() < 4) map.Require("length").Fail("Length must be at least 4 (the header)");
  } else {
    description.Fail("type " + std::to_string(type) + " needs its formatted area as data");
  }
  formatted[0] = type;
  formatted[1] = static_cast<std::uint8_t>(formatted.size());
  formatted[2] = static_cast<std::uint8_t>(handle);
  formatted[3] = static_cast<std::uint8_t>(handle >> 8);

  std::vector<std::string> texts;
  std::sort(strings.begin(), strings.end(),
            [](const PendingString& a, const PendingString& b) { return a.offset < b.offset; });
  for (const PendingString& s : strings) {
    texts.push_back(s.text);
    formatted[s.offset] = static_cast<std::uint8_t>(texts.size());
  }
  if (std::optional<Field> extra = map.Get("strings")) {
    for (const Field& item : extra->Items()) {
      const std::string text = item.Text();
      CheckStringText(item, text);
      if (text.empty()) item.Fail("an empty string would end the string-set early");
      texts.push_back(text);
    }
  }
  if (texts.size() > 255) description.Fail("a structure holds at most 255 strings");
  Bytes bytes = formatted;
  for (const std::string& text : texts) {
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.push_back(0);
  }
  if (texts.empty()) bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

// The names the structures give themselves, with the handles they will have (the handle given,
// or one more than the previous structure's), so that a field may name a structure written
// after it.
StructureNames NamesOf(const std::vector<Field>& items) {
  StructureNames names;
  std::uint16_t next = 0;
  for (const Field& item : items) {
    const FieldMap map = StructureMap(item);
    const auto type = static_cast<std::uint8_t>(map.Require("type").Integer(255));
    const auto handle =
        map.Get("handle") ? static_cast<std::uint16_t>(map.Get("handle")->Integer(0xFFFF)) : next;
    next = static_cast<std::uint16_t>(handle + 1);
    const std::optional<Field> name = map.Get("name");
    if (!name) continue;
    const std::string text = name->Text();
    if (!name->IsScalar() || text.empty() || std::isdigit(static_cast<unsigned char>(text[0]))) {
      name->Fail("a structure's name is a text that does not begin with a digit");
    }
    if (!names.emplace(text, NamedStructure{handle, type}).second) {
      name->Fail("another structure is named \"" + text + "\" already");
    }
  }
  return names;
}

}  // namespace

Bytes BuildStructures(const Field& list) {
  Bytes table;
  std::uint16_t next = 0;
  const std::vector<Field> items = list.Items();
  if (items.empty()) list.Fail("a table needs at least the end-of-table structure (type 127)");
  const StructureNames names = NamesOf(items);
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::uint16_t handle = 0;
    Bytes structure = BuildOne(items[i], next, names, &handle);
    const bool end = structure[0] == kEndOfTableType;
    if (end && i + 1 != items.size()) {
      items[i + 1].Fail("a structure after the end-of-table structure would never be walked");
    }
    if (!end && i + 1 == items.size()) {
      items[i].Fail("the last structure must be the end-of-table structure (type 127)");
    }
    table.insert(table.end(), structure.begin(), structure.end());
    next = static_cast<std::uint16_t>(handle + 1);
  }
  if (table.size() > 0xFFFF) {
    list.Fail("the table is " + std::to_string(table.size()) +
              " bytes; an SMBIOS 2.x table holds at most 65535");
  }
  return table;
}

}  // namespace tools
