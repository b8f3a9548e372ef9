// Where a table comes from when it is a file: the four forms an engineer has at hand.
//
//   - a raw structure table (what `smbios-image build -o` writes);
//   - a dump with an SMBIOS 2.x entry point ("_SM_", 31 bytes) in front, as `dmidecode
//     --dump-bin` and `smbios-boot --dump-bin` write it: the entry point at 0, its table address
//     rewritten to 0x20 (the intermediate checksum mended), the table at 0x20;
//   - a dump with an SMBIOS 3.x entry point ("_SM3_", 24 bytes), written the same way (the
//     64-bit table address rewritten to 0x20, the checksum mended);
//   - a Linux /sys/firmware/dmi/tables folder: `smbios_entry_point` holds the entry point as the
//     firmware published it (the address is a physical one), `DMI` the table.
//
// The table is taken from where the entry point says; the entry point's anchors, checksums and
// lengths are checked and every mismatch is named.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "tools/hex.h"

namespace tools {

struct TableFile {
  enum class Form { Raw, EntryPoint2, EntryPoint3, Folder };
  Form form = Form::Raw;
  Bytes entryPoint;                   // as found (empty for a raw table)
  Bytes table;                        // the table the entry point describes; a raw file whole
  std::uint8_t major = 0, minor = 0;  // the entry point's SMBIOS version
  bool entryPoint3 = false;           // "_SM3_": the table need not end with end-of-table
  // What the entry point says and what was found: "SMBIOS 3.2 entry point, checksum valid, ..."
  std::string summary;
  // The entry point disagreeing with itself or with the file: each makes the file unusable as a
  // table image.
  std::vector<std::string> problems;
  // What is worth knowing but harmless (a structure count that differs from the walk).
  std::vector<std::string> notes;
};

// "raw SMBIOS structure table", "dump with an SMBIOS 2.x entry point", ...
std::string FormName(TableFile::Form form);

// Reads `path` in any of the four forms. Throws InputError("<path>: ...") only when nothing can
// be read; a mismatched entry point is listed in `problems`, with the table taken as far as the
// file allows.
// A raw table over `rawLimit` bytes is refused the same way. The file is read once, so a pipe
// works as well as a file.
TableFile ReadTableFile(const std::filesystem::path& path, const char* what = "the file",
                        std::size_t rawLimit = SIZE_MAX);
// The same for bytes already read (not a folder); `name` names them in messages.
TableFile ParseTableFile(const Bytes& data, const std::string& name,
                         std::size_t rawLimit = SIZE_MAX);
// The most any of the forms holds that the tools read (16 MiB).
inline constexpr std::size_t kTableFileReadLimit = 16 * 1024 * 1024;

// The table of a file as the driver is to receive it, at most `limit` bytes. Throws
// InputError("<path>: ...") on any entry-point problem and on a table over the limit. A table
// without an end-of-table structure whose structures end exactly where its bytes end (a 3.x table
// may omit it, and tables from before SMBIOS 2.2 have none) gets one appended; `notes` then says
// so. `read`, when given, receives the file as read (its form and version).
Bytes TableImageOfFile(const std::filesystem::path& path, std::size_t limit,
                       std::vector<std::string>* notes, const char* what = "the table image",
                       TableFile* read = nullptr);

// True when every structure of `table` walks, none is the end-of-table structure, and the bytes
// end exactly after the last one.
bool EndsWithoutEndOfTable(std::span<const std::uint8_t> table);

}  // namespace tools
