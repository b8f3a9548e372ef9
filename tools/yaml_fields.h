// Strict access to a YAML description: every value is read through a Field that knows its place
// (file, line, column) and its path ("board.slot_count"), so any error names all three:
//
//   examples/platform.yaml:14:15: board.slot_count: expected an integer from 0 to 255, found
//   "three"
//
// Mappings are read with the keys they may hold; an unknown or repeated key is an error, so a
// misspelt field never goes unnoticed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

namespace tools {

// Bad input: the message is complete and names the file and the line, field or offset.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class FieldMap;

// Every file the descriptions read so far name: the descriptions themselves and each path a
// field gives (ResolvePath). The tools refuse to write over any of them.
std::vector<std::filesystem::path>& ReferencedFiles();

class Field {
 public:
  // The whole document of a file. Throws InputError when it cannot be read or parsed.
  static Field LoadFile(const std::filesystem::path& file);

  const std::string& Path() const { return path_; }
  const std::filesystem::path& File() const { return *file_; }
  // "file:line:column"
  std::string Where() const;
  [[noreturn]] void Fail(const std::string& message) const;

  bool IsNull() const { return node_.IsNull(); }
  bool IsScalar() const { return node_.IsScalar(); }
  bool IsSequence() const { return node_.IsSequence(); }
  bool IsMap() const { return node_.IsMap(); }

  // A plain scalar: decimal, or hex with 0x. At most `max`.
  std::uint64_t Integer(std::uint64_t max) const;
  bool Boolean() const;
  // Any scalar, quoted or plain.
  std::string Text() const;
  std::vector<Field> Items() const;
  // A mapping whose keys are all among `keys`, each once.
  FieldMap Map(std::initializer_list<std::string_view> keys) const;
  // A mapping with free-form keys (each once), in document order.
  std::vector<std::pair<std::string, Field>> Entries() const;

  // A path given in the description, relative to the description's folder.
  std::filesystem::path ResolvePath() const;

 private:
  Field(YAML::Node node, std::string path, std::shared_ptr<const std::filesystem::path> file,
        YAML::Mark fallback);
  std::string Found() const;  // what the value is, for messages: "\"three\"", "a list"
  Field Child(const YAML::Node& node, std::string path, const YAML::Node& key) const;
  // Entries() with the mappings whose merge keys are being expanded, outermost first.
  std::vector<std::pair<std::string, Field>> MergedEntries(std::vector<YAML::Node>* merging) const;

  YAML::Node node_;
  std::string path_;
  std::shared_ptr<const std::filesystem::path> file_;
  YAML::Mark mark_;
};

class FieldMap {
 public:
  std::optional<Field> Get(std::string_view key) const;
  Field Require(std::string_view key) const;
  bool Has(std::string_view key) const { return Get(key).has_value(); }
  const Field& Self() const { return self_; }

 private:
  friend class Field;
  explicit FieldMap(Field self) : self_(std::move(self)) {}
  Field self_;
  std::vector<std::pair<std::string, Field>> entries_;
};

}  // namespace tools
