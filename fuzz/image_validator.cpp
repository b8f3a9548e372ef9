#include "fuzz/image_validator.h"

#include <set>

namespace fuzz::model {

namespace {

constexpr std::size_t kSubtypeGuidSize = 16;

ImageVerdict Refuse(std::string reason) {
  ImageVerdict verdict;
  verdict.reason = std::move(reason);
  return verdict;
}

}  // namespace

ImageVerdict ValidateImage(const Bytes& section) {
  if (section.size() < kSubtypeGuidSize) return Refuse("the section has no sub-type GUID");
  const Bytes table(section.begin() + kSubtypeGuidSize, section.end());
  if (table.size() > kMaxTableLength) return Refuse("the table is over 65535 bytes");
  const std::optional<std::vector<Structure>> structures = Walk(table, table.size());
  if (!structures) return Refuse("the table does not walk to an end-of-table structure");

  std::set<std::uint16_t> held;
  for (std::size_t i = 0; i + 1 < structures->size(); ++i) {
    const std::uint16_t handle = (*structures)[i].handle;
    if (handle >= kEnumerationHandle) return Refuse("a structure holds a reserved handle");
    if (!held.insert(handle).second) return Refuse("two structures hold one handle");
  }
  const std::uint32_t first =
      structures->size() == 1 ? 0 : (*structures)[structures->size() - 2].handle + 1u;
  std::uint32_t sealed = first;
  while (sealed < kEnumerationHandle && held.contains(static_cast<std::uint16_t>(sealed)))
    ++sealed;
  if (sealed >= kEnumerationHandle)
    return Refuse("no handle is left for the end-of-table structure");

  ImageVerdict verdict;
  verdict.acceptable = true;
  verdict.table = table;
  verdict.sealed = static_cast<std::uint16_t>(sealed);
  Put(verdict.table, structures->back().offset + 2, 2, sealed);
  return verdict;
}

}  // namespace fuzz::model
