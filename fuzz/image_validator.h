// An independent verdict on a table image section, as start-up must give it, made by the table
// model's reading of an image (sim::ReadTableImage): the section (a 16-byte sub-type GUID, then
// the table) is acceptable exactly when
//   - it holds the GUID and a table of at most 65535 bytes;
//   - the table walks, inside its length, to an end-of-table structure (every Length at least
//     4, every string-set closed by a NUL pair inside the table);
//   - the structures before the end-of-table structure hold distinct handles, none of them
//     0xFFFE or 0xFFFF (two structures of one handle would make every search by handle find the
//     first, and a GetNext walk through them would never end);
//   - sealing finds the end-of-table structure a handle: the lowest handle at or above the last
//     structure's handle plus one (0 when the end-of-table structure stands alone) that no
//     structure holds, below 0xFFFE.
// The accepted table is the image with the end-of-table handle replaced by the sealed one; the
// bytes after the end-of-table structure belong to it.
#pragma once

#include <cstdint>
#include <string>

#include "fuzz/table_model.h"

namespace fuzz::model {

struct ImageVerdict {
  bool acceptable = false;
  std::string reason;  // why not, for failure messages
  Bytes table;         // the sealed table (acceptable only)
  std::uint16_t sealed = 0;
};

ImageVerdict ValidateImage(const Bytes& section);

}  // namespace fuzz::model
