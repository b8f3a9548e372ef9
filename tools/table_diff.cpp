#include "tools/table_diff.h"

#include <cstring>
#include <map>
#include <set>

#include "tools/hex.h"
#include "tools/text.h"

namespace tools {
namespace {

// A string's bytes escaped and in double quotes, built by appending (GCC 12 at -O3 misreads the
// temporaries of "\"" + text + "\"" as an overlapping copy).
std::string Quoted(const std::string& bytes) {
  std::string text = "\"";
  text += EscapedString(bytes);
  text += '"';
  return text;
}

std::string QuotedString(const WalkedStructure& s, std::size_t number) {
  if (number == 0) return "0 (none)";
  if (number > s.strings.size()) return std::to_string(number) + " (missing)";
  return std::to_string(number) + " " + Quoted(s.strings[number - 1]);
}

std::string StringText(const WalkedStructure& s, std::size_t number) {
  if (number == 0 || number > s.strings.size()) return "(none)";
  return Quoted(s.strings[number - 1]);
}

std::optional<std::uint64_t> IntegerValue(const WalkedStructure& s, const FieldLayout& f) {
  // The field must lie wholly within Length, because s.bytes runs on into the string-set: a 2-byte
  // field at offset 5 needs a Length of 7, and with 6 its high byte would come from a string.
  if (std::size_t{f.offset} + f.width > s.length) return std::nullopt;
  return ReadLittleEndian(s.bytes, f.offset, f.width);
}

bool FieldBytesEqual(const WalkedStructure& a, const WalkedStructure& b, const FieldLayout& f) {
  const bool inA = f.offset + f.width <= a.length;
  const bool inB = f.offset + f.width <= b.length;
  // A field that only one structure is long enough to hold counts as different; one that both lack
  // counts as equal.
  if (inA != inB) return false;
  if (!inA) return true;
  return std::memcmp(a.bytes.data() + f.offset, b.bytes.data() + f.offset, f.width) == 0;
}

void DiffStructure(const WalkedStructure& a, const WalkedStructure& b, StructureChange* change) {
  if (a.type != b.type) {
    change->changes.push_back(
        {0, "Type", std::to_string(a.type), std::to_string(b.type), a.type, b.type});
  }
  if (a.handle != b.handle) {
    change->changes.push_back(
        {2, "Handle", HexValue(a.handle, 4), HexValue(b.handle, 4), a.handle, b.handle});
  }
  if (a.length != b.length) {
    change->changes.push_back(
        {1, "Length", HexValue(a.length), HexValue(b.length), a.length, b.length});
  }
  const std::optional<StructureLayout> layout = LayoutOf(b.type, b.bytes);
  const std::size_t common = std::min(a.length, b.length);
  std::set<std::size_t> stringsByField;  // string numbers that a string field reports
  std::vector<bool> covered(std::max(a.length, b.length), false);
  // When the type changed, one offset means different things on the two sides, so no field is
  // compared by name. Both records then stay empty, and the passes below compare raw bytes and
  // strings by number.
  if (layout && a.type == b.type) {
    for (const FieldLayout& f : layout->fields) {
      for (std::size_t i = f.offset; i < f.offset + f.width && i < covered.size(); ++i) {
        covered[i] = true;
      }
      if (f.kind == FieldKind::String) {
        const std::size_t na = f.offset < a.length ? a.bytes[f.offset] : 0;
        const std::size_t nb = f.offset < b.length ? b.bytes[f.offset] : 0;
        // Both numbers are kept out of the string pass below, even where they differ: a field
        // going from string 1 to string 2 accounts for both.
        stringsByField.insert(na);
        stringsByField.insert(nb);
        if (na != nb || StringText(a, na) != StringText(b, nb)) {
          change->changes.push_back(
              {f.offset, f.name + " (string)", StringText(a, na), StringText(b, nb), {}, {}});
        }
        continue;
      }
      if (!FieldBytesEqual(a, b, f)) {
        FieldChange c{f.offset, f.name, FieldValueText(a, f), FieldValueText(b, f), {}, {}};
        if (f.kind == FieldKind::Integer) {
          c.beforeValue = IntegerValue(a, f);
          c.afterValue = IntegerValue(b, f);
        }
        change->changes.push_back(std::move(c));
      }
    }
  }
  // Starts after the 4 header bytes, which are compared above, and stops at the shorter Length,
  // past which one side holds string bytes instead.
  for (std::size_t i = 4; i < common; ++i) {
    if (!covered[i] && a.bytes[i] != b.bytes[i]) {
      change->changes.push_back({i, "byte " + HexValue(i), HexValue(a.bytes[i]),
                                 HexValue(b.bytes[i]), a.bytes[i], b.bytes[i]});
    }
  }
  // Going up to the larger count shows a string that only one side has against "(none)".
  const std::size_t strings = std::max(a.strings.size(), b.strings.size());
  for (std::size_t n = 1; n <= strings; ++n) {
    if (stringsByField.count(n) != 0) continue;
    const std::string sa = StringText(a, n);
    const std::string sb = StringText(b, n);
    if (sa != sb) change->changes.push_back({n, "string " + std::to_string(n), sa, sb, {}, {}});
  }
}

}  // namespace

std::string FieldValueText(const WalkedStructure& s, const FieldLayout& f) {
  if (std::size_t{f.offset} + f.width > s.length) return "(beyond Length)";
  switch (f.kind) {
    case FieldKind::String:
      return QuotedString(s, s.bytes[f.offset]);
    case FieldKind::Uuid: {
      EFI_GUID uuid;
      std::memcpy(&uuid, s.bytes.data() + f.offset, sizeof uuid);
      return FormatGuid(uuid);
    }
    case FieldKind::Bytes:
      return HexBytes(std::span<const std::uint8_t>(s.bytes).subspan(f.offset, f.width));
    case FieldKind::Integer:
      break;
  }
  const std::uint64_t value = ReadLittleEndian(s.bytes, f.offset, f.width);
  // Two hex digits per byte, so a 2-byte value of 5 is padded to four digits.
  std::string text = HexValue(value, f.width * 2);
  const std::string meaning = ValueMeaning(s.type, f.name, value);
  if (!meaning.empty()) text += " (" + meaning + ")";
  return text;
}

std::string StructureTitle(std::uint16_t handle, std::uint8_t type, const std::string& label) {
  std::string title =
      "handle " + HexValue(handle, 4) + "  type " + std::to_string(type) + " " + TypeName(type);
  if (!label.empty()) title += "  \"" + label + "\"";
  return title;
}

// Structures are matched by handle; the end-of-table structure, whose handle rises with every
// insertion, is matched to the end-of-table structure.
static std::uint32_t MatchKey(const WalkedStructure& s) {
  // 0x10000 is one above the largest 16-bit handle, so this key cannot meet that of an ordinary
  // structure.
  return s.type == 127 ? 0x10000u : s.handle;
}

std::vector<StructureChange> DiffTables(const std::vector<WalkedStructure>& before,
                                        const std::vector<WalkedStructure>& after) {
  std::map<std::uint32_t, const WalkedStructure*> old;
  // Where older structures share a handle, emplace keeps the first. The map points into `before`,
  // which must not change while it is in use.
  for (const WalkedStructure& s : before)
    old.emplace(MatchKey(s), &s);
  std::set<std::uint32_t> seen;
  std::vector<StructureChange> changes;
  for (const WalkedStructure& s : after) {
    seen.insert(MatchKey(s));
    StructureChange change;
    change.handle = s.handle;
    change.type = s.type;
    change.label = StructureLabel(s);
    const auto it = old.find(MatchKey(s));
    if (it == old.end()) {
      change.kind = StructureChange::Kind::Added;
      changes.push_back(std::move(change));
      continue;
    }
    // The bytes include the string-set, so an edit to a string alone still reaches DiffStructure.
    if (it->second->bytes == s.bytes) continue;
    DiffStructure(*it->second, s, &change);
    changes.push_back(std::move(change));
  }
  // Removed structures come after all others, in the older table's order.
  for (const WalkedStructure& s : before) {
    if (seen.count(MatchKey(s)) != 0) continue;
    StructureChange change;
    change.kind = StructureChange::Kind::Removed;
    change.handle = s.handle;
    change.type = s.type;
    change.label = StructureLabel(s);
    changes.push_back(std::move(change));
  }
  return changes;
}

nlohmann::json ChangesJson(const std::vector<StructureChange>& changes) {
  nlohmann::json list = nlohmann::json::array();
  for (const StructureChange& c : changes) {
    nlohmann::json item = {{"handle", c.handle},
                           {"type", c.type},
                           {"type_name", TypeName(c.type)},
                           {"kind", c.kind == StructureChange::Kind::Added     ? "added"
                                    : c.kind == StructureChange::Kind::Removed ? "removed"
                                                                               : "changed"}};
    if (!c.label.empty()) item["label"] = c.label;
    nlohmann::json fields = nlohmann::json::array();
    for (const FieldChange& f : c.changes) {
      nlohmann::json field = {
          {"field", f.field}, {"offset", f.offset}, {"old", f.before}, {"new", f.after}};
      // The values as numbers, for integer fields; null where a side has none.
      field["old_value"] = f.beforeValue ? nlohmann::json(*f.beforeValue) : nlohmann::json(nullptr);
      field["new_value"] = f.afterValue ? nlohmann::json(*f.afterValue) : nlohmann::json(nullptr);
      fields.push_back(field);
    }
    if (c.kind == StructureChange::Kind::Changed) item["changes"] = fields;
    list.push_back(item);
  }
  return list;
}

}  // namespace tools
