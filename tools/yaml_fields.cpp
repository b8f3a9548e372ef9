#include "tools/yaml_fields.h"

#include <unordered_map>

#include <yaml-cpp/depthguard.h>

#include "tools/hex.h"

namespace tools {
namespace {

// Text of up to 40 bytes is shown whole; 41 or more become the first 40 and "...", so a long
// scalar cannot swamp the message.
std::string Quoted(const std::string& text) {
  constexpr std::size_t kShown = 40;
  std::string shown = text.size() > kShown ? text.substr(0, kShown) + "..." : text;
  return "\"" + shown + "\"";
}

std::string KeyList(std::initializer_list<std::string_view> keys) {
  std::string list;
  for (std::string_view key : keys) {
    if (!list.empty()) list += ", ";
    list += key;
  }
  return list;
}

// Leaves *value untouched on failure. Signs, spaces and empty text are rejected, and a leading
// zero does not mean octal: "010" gives 10.
bool ParseUnsigned(const std::string& text, std::uint64_t* value) {
  if (text.empty()) return false;
  int base = 10;
  std::size_t start = 0;
  // Digits must follow the prefix: a bare "0x" stays in base 10 and fails at the 'x'.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    start = 2;
  }
  std::uint64_t result = 0;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    if (digit >= base) return false;
    // Tests before multiplying, as unsigned arithmetic would wrap silently. For
    // 18446744073709551615 the last step has result 1844674407370955161 and digit 5, and the limit
    // is that same number, so it passes; with a final 6 the limit drops by one and the text is
    // refused.
    if (result >
        (UINT64_MAX - static_cast<std::uint64_t>(digit)) / static_cast<std::uint64_t>(base)) {
      return false;
    }
    result = result * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
  }
  *value = result;
  return true;
}

}  // namespace

Field::Field(YAML::Node node, std::string path, std::shared_ptr<const std::filesystem::path> file,
             YAML::Mark fallback)
    : node_(std::move(node)), path_(std::move(path)), file_(std::move(file)), mark_(fallback) {
  // Marks count from 0 and are negative when the node has no position. A null value keeps the
  // fallback, normally its key, so the error points at something visible.
  const YAML::Mark own = node_.Mark();
  if (own.line >= 0 && own.column >= 0 && !node_.IsNull()) mark_ = own;
}

std::vector<std::filesystem::path>& ReferencedFiles() {
  static std::vector<std::filesystem::path> files;
  return files;
}

Field Field::LoadFile(const std::filesystem::path& file) {
  // Recorded before the read, so the path is listed even when loading fails.
  ReferencedFiles().push_back(file);
  std::string error;
  const std::optional<Bytes> text = ReadFileBytes(file.string(), &error);
  if (!text) throw InputError(file.string() + ": cannot read the description: " + error);
  YAML::Node root;
  try {
    // DeepRecursion derives from YAML::Exception, so its handler must stay ahead of the general
    // one.
    root = YAML::Load(std::string(text->begin(), text->end()));
  } catch (const YAML::DeepRecursion& e) {
    // yaml-cpp reports its nesting limit as "bad file".
    throw InputError(file.string() + ":" + std::to_string(e.mark.line + 1) + ":" +
                     std::to_string(e.mark.column + 1) + ": malformed YAML: nested more than " +
                     std::to_string(e.depth() - 1) + " levels deep");
  } catch (const YAML::Exception& e) {
    throw InputError(file.string() + ":" + std::to_string(e.mark.line + 1) + ":" +
                     std::to_string(e.mark.column + 1) + ": malformed YAML: " + e.msg);
  }
  YAML::Mark start;
  start.line = 0;
  start.column = 0;
  return Field(root, "", std::make_shared<const std::filesystem::path>(file), start);
}

std::string Field::Where() const {
  return file_->string() + ":" + std::to_string(mark_.line + 1) + ":" +
         std::to_string(mark_.column + 1);
}

void Field::Fail(const std::string& message) const {
  throw InputError(Where() + ": " + (path_.empty() ? "" : path_ + ": ") + message);
}

std::string Field::Found() const {
  if (node_.IsNull()) return "nothing";
  if (node_.IsSequence()) return "a list";
  if (node_.IsMap()) return "a mapping";
  return Quoted(node_.Scalar());
}

std::uint64_t Field::Integer(std::uint64_t max) const {
  std::uint64_t value = 0;
  // A quoted scalar is text, even when it spells a number.
  const bool plain = node_.IsScalar() && node_.Tag() != "!";
  // The parse runs only for a plain scalar, and the range test only after a successful parse. The
  // limit itself is accepted.
  if (!plain || !ParseUnsigned(node_.Scalar(), &value) || value > max) {
    Fail("expected an integer from 0 to " + std::to_string(max) + " (decimal or 0x hex), found " +
         Found());
  }
  return value;
}

bool Field::Boolean() const {
  const bool plain = node_.IsScalar() && node_.Tag() != "!";
  // The match is exact, so "True", "yes" and a quoted "true" all fail.
  if (plain && node_.Scalar() == "true") return true;
  if (plain && node_.Scalar() == "false") return false;
  Fail("expected true or false, found " + Found());
}

std::string Field::Text() const {
  if (!node_.IsScalar()) Fail("expected text, found " + Found());
  return node_.Scalar();
}

Field Field::Child(const YAML::Node& node, std::string path, const YAML::Node& key) const {
  // A key without a position gives way to the parent's mark, so the child can still be located.
  YAML::Mark fallback = key.Mark();
  if (fallback.line < 0) fallback = mark_;
  return Field(node, std::move(path), file_, fallback);
}

std::vector<Field> Field::Items() const {
  if (!node_.IsSequence()) Fail("expected a list, found " + Found());
  std::vector<Field> items;
  std::size_t index = 0;
  for (const YAML::Node& item : node_) {
    items.push_back(Child(item, path_ + "[" + std::to_string(index) + "]", item));
    ++index;
  }
  return items;
}

std::vector<std::pair<std::string, Field>> Field::Entries() const {
  std::vector<YAML::Node> merging;
  return MergedEntries(&merging);
}

std::vector<std::pair<std::string, Field>> Field::MergedEntries(
    std::vector<YAML::Node>* merging) const {
  // Merge keys are expanded depth first. An alias lets a mapping merge itself or one that merges
  // it, which would never end, and a long chain of merges would exhaust the stack.
  constexpr std::size_t kMaxMergeDepth = 32;
  if (!node_.IsMap()) Fail("expected a mapping, found " + Found());
  // Compares node identity, not content: an alias shares its anchor's node, while two equal
  // mappings written separately are distinct.
  for (const YAML::Node& outer : *merging) {
    if (outer.is(node_)) Fail("a merge key (<<) brings this mapping into itself");
  }
  // The outermost mapping sees size 0, so 32 nested merges pass and the 33rd fails.
  if (merging->size() > kMaxMergeDepth) {
    Fail("merge keys (<<) nest more than " + std::to_string(kMaxMergeDepth) + " deep");
  }
  merging->push_back(node_);
  std::vector<std::pair<std::string, Field>> entries;
  std::unordered_map<std::string, std::size_t> index;  // name -> its place in entries
  std::vector<std::pair<std::string, Field>> merged;
  for (auto it = node_.begin(); it != node_.end(); ++it) {
    const YAML::Node key = it->first;
    const YAML::Node value = it->second;
    Field keyField = Child(key, path_, key);
    if (!key.IsScalar()) keyField.Fail("a key must be a name, found " + keyField.Found());
    const std::string name = key.Scalar();
    // A merge key ("<<: *anchor") brings in the entries of another mapping; the mapping's own
    // entries take precedence.
    if (name == "<<" && key.Tag() != "!") {
      // Keeps this mapping's path, so a merged entry is named as if written here, though its
      // position is still that of its own text. A value that is not a mapping fails in the nested
      // call.
      const Field source = Child(value, path_, key);
      for (auto& entry : source.MergedEntries(merging))
        merged.push_back(std::move(entry));
      continue;
    }
    // Merged names are not in the index yet, so only a key repeated in the mapping itself is an
    // error.
    if (const auto seen = index.find(name); seen != index.end()) {
      keyField.Fail("'" + name + "' appears twice (first at " +
                    entries[seen->second].second.Where() + ")");
    }
    index.emplace(name, entries.size());
    entries.emplace_back(name, Child(value, path_.empty() ? name : path_ + "." + name, key));
  }
  // Runs after all own keys are indexed, so they win wherever "<<" stands. With own key a and a
  // merged mapping of a and b, the result is the own a, then the merged b. Between two merges the
  // earlier wins.
  for (auto& [name, field] : merged) {
    if (index.emplace(name, entries.size()).second) entries.emplace_back(name, std::move(field));
  }
  // Only the mappings still being expanded stay listed, so one anchor may be merged by several
  // siblings.
  merging->pop_back();
  return entries;
}

FieldMap Field::Map(std::initializer_list<std::string_view> keys) const {
  FieldMap map(*this);
  map.entries_ = Entries();
  for (const auto& [name, field] : map.entries_) {
    bool known = false;
    for (std::string_view key : keys)
      known = known || key == name;
    if (!known) {
      // Pairs the mapping's path with the entry's position: the message names the mapping that
      // lacks such a field but points at the offending entry.
      Field(node_, path_, file_, field.mark_)
          .Fail("unknown field '" + name + "' (expected one of: " + KeyList(keys) + ")");
    }
  }
  return map;
}

std::filesystem::path Field::ResolvePath() const {
  const std::filesystem::path given = Text();
  if (given.empty()) Fail("expected a file path, found nothing");
  // A description read from standard input or a pipe has no folder of its own: its files are
  // named from the working folder.
  std::error_code ignored;
  const bool stream =
      *file_ == kStandardInputPath || !std::filesystem::is_regular_file(*file_, ignored);
  const std::filesystem::path base = stream ? std::filesystem::path() : file_->parent_path();
  const std::filesystem::path resolved = given.is_absolute() ? given : base / given;
  ReferencedFiles().push_back(resolved);
  return resolved;
}

// Names in entries_ are unique, so the first match is the only one. A key with a null value counts
// as present.
std::optional<Field> FieldMap::Get(std::string_view key) const {
  for (const auto& [name, field] : entries_) {
    if (name == key) return field;
  }
  return std::nullopt;
}

Field FieldMap::Require(std::string_view key) const {
  std::optional<Field> field = Get(key);
  // The absent field has no position, so the error is placed at the mapping.
  if (!field) self_.Fail("missing field '" + std::string(key) + "'");
  return *field;
}

}  // namespace tools
