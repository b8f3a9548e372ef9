#include "fuzz/image_validator.h"

#include "sim/table_model.h"

namespace fuzz::model {

namespace {

constexpr std::size_t kSubtypeGuidSize = 16;

}  // namespace

ImageVerdict ValidateImage(const Bytes& section) {
  ImageVerdict verdict;
  if (section.size() < kSubtypeGuidSize) {
    verdict.reason = "the section has no sub-type GUID";
    return verdict;
  }
  const Bytes table(section.begin() + kSubtypeGuidSize, section.end());
  const sim::ImageModel image = sim::ReadTableImage(table.data(), table.size());
  if (!image.acceptable) {
    verdict.reason = image.reason;
    return verdict;
  }
  // The image with its end-of-table structure under the sealed handle; the spare bytes after it
  // stay.
  std::size_t end = 0;
  for (std::size_t i = 0; i + 1 < image.structures.size(); ++i)
    end += image.structures[i].size();
  verdict.acceptable = true;
  verdict.table = table;
  verdict.sealed = sim::ModelHandle(image.structures.back());
  Put(verdict.table, end + 2, 2, verdict.sealed);
  return verdict;
}

}  // namespace fuzz::model
