#include "tools/table_file.h"

#include <algorithm>
#include <system_error>

#include "tools/table_image.h"
#include "tools/yaml_fields.h"

namespace tools {
namespace {

// More than any table an entry point can describe with a 16-bit length, and more than the driver
// holds, yet small enough that an endless file (a device) is cut off quickly.
constexpr std::size_t kReadLimit = kTableFileReadLimit;

bool StartsWith(const Bytes& bytes, std::string_view anchor) {
  return bytes.size() >= anchor.size() && std::equal(anchor.begin(), anchor.end(), bytes.begin());
}

std::uint8_t Sum(const Bytes& bytes, std::size_t from, std::size_t count) {
  unsigned total = 0;
  for (std::size_t i = from; i < from + count && i < bytes.size(); ++i)
    total += bytes[i];
  return static_cast<std::uint8_t>(total);
}

// The whole file, refused when it holds more than any table an entry point can describe.
Bytes ReadLimited(const std::filesystem::path& path, const char* what) {
  std::string error;
  std::optional<Bytes> bytes = ReadFileBytes(path.string(), &error, kReadLimit + 1);
  if (!bytes) throw InputError(path.string() + ": cannot read " + what + ": " + error);
  if (bytes->size() > kReadLimit) {
    throw InputError(path.string() + ": holds more than " + std::to_string(kReadLimit) +
                     " bytes, more than any SMBIOS table");
  }
  return *bytes;
}

// The entry point's own checks: anchor, length, checksums. Returns the summary's start.
std::string CheckEntryPoint2(const Bytes& ep, std::vector<std::string>* problems) {
  const EntryPointInfo info = DecodeEntryPoint(ep);
  const std::uint8_t length = info.length;
  if (length != kEntryPointLength && length != kEntryPointLength - 1) {
    problems->push_back("the 2.x entry point gives its length as " + HexValue(length) +
                        "; it is 0x1F bytes");
  }
  const std::size_t covered = std::min<std::size_t>(std::max<std::size_t>(length, 0x1E), 0x1F);
  const bool checksum = Sum(ep, 0, covered) == 0;
  if (!checksum) problems->push_back("the 2.x entry point's checksum is wrong");
  if (!info.intermediateAnchor) {
    problems->push_back("the 2.x entry point has no \"_DMI_\" intermediate anchor at 0x10");
  }
  if (!info.intermediateChecksum) {
    problems->push_back("the 2.x entry point's intermediate checksum (0x10 to 0x1E) is wrong");
  }
  return "SMBIOS " + std::to_string(info.major) + "." + std::to_string(info.minor) +
         " entry point (_SM_), checksum " + (checksum ? "valid" : "INVALID") +
         ", intermediate checksum " + (info.intermediateChecksum ? "valid" : "INVALID") +
         ", table at " + HexValue(info.tableAddress, 8) + ", " + std::to_string(info.tableLength) +
         " bytes, " + std::to_string(info.structureCount) + " structures, largest " +
         std::to_string(info.maxStructureSize) + " bytes";
}

std::string CheckEntryPoint3(const Bytes& ep, std::vector<std::string>* problems) {
  const std::uint8_t length = ep[0x06];
  if (length != kEntryPoint3Length) {
    problems->push_back("the 3.x entry point gives its length as " + HexValue(length) +
                        "; it is 0x18 bytes");
  }
  const bool checksum = Sum(ep, 0, kEntryPoint3Length) == 0;
  if (!checksum) problems->push_back("the 3.x entry point's checksum is wrong");
  return "SMBIOS " + std::to_string(ep[0x07]) + "." + std::to_string(ep[0x08]) + "." +
         std::to_string(ep[0x09]) + " entry point (_SM3_), entry point revision " +
         std::to_string(ep[0x0A]) + ", checksum " + (checksum ? "valid" : "INVALID") +
         ", table at " + HexValue(ReadLittleEndian(ep, 0x10, 8), 8) + ", at most " +
         std::to_string(ReadLittleEndian(ep, 0x0C, 4)) + " bytes";
}

// The table bytes from `data` at `offset`: `length` of them for a 2.x entry point (a shorter file
// is a problem), at most `length` for a 3.x one (the length is a maximum).
Bytes TakeTable(const Bytes& data, std::uint64_t offset, std::uint64_t length, bool exact,
                const std::string& where, std::vector<std::string>* problems) {
  if (offset > data.size()) {
    problems->push_back("the entry point places the table at " + HexValue(offset, 8) +
                        ", beyond the " + std::to_string(data.size()) + " bytes of " + where);
    return {};
  }
  const std::uint64_t available = data.size() - offset;
  if (exact && length > available) {
    problems->push_back("the entry point gives the table " + std::to_string(length) +
                        " bytes, but " + where + " holds " + std::to_string(available) + " from " +
                        HexValue(offset, 8));
  }
  const std::size_t taken = static_cast<std::size_t>(std::min(length, available));
  return Bytes(data.begin() + static_cast<std::ptrdiff_t>(offset),
               data.begin() + static_cast<std::ptrdiff_t>(offset + taken));
}

// Fills the entry point's fields and takes the table: from `data` at the entry point's address
// (a dump), or from `folderTable` whole (a folder, whose address is a physical one).
void ReadEntryPointForm(TableFile* file, const Bytes& data, const Bytes* folderTable,
                        const std::string& tableWhere) {
  const bool three = StartsWith(data, "_SM3_");
  const std::size_t epLength = three ? kEntryPoint3Length : kEntryPointLength;
  if (data.size() < epLength) {
    file->problems.push_back("the entry point holds " + std::to_string(data.size()) +
                             " bytes, fewer than its " + std::to_string(epLength));
    return;
  }
  file->entryPoint.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(epLength));
  file->entryPoint3 = three;
  const Bytes& ep = file->entryPoint;
  file->major = ep[three ? 0x07 : 0x06];
  file->minor = ep[three ? 0x08 : 0x07];
  if (three) {
    file->summary = CheckEntryPoint3(ep, &file->problems);
  } else {
    file->summary = CheckEntryPoint2(ep, &file->problems);
  }
  const std::uint64_t address =
      three ? ReadLittleEndian(ep, 0x10, 8) : DecodeEntryPoint(ep).tableAddress;
  const std::uint64_t length =
      three ? ReadLittleEndian(ep, 0x0C, 4) : DecodeEntryPoint(ep).tableLength;
  if (folderTable != nullptr) {
    file->table = TakeTable(*folderTable, 0, length, !three, tableWhere, &file->problems);
  } else {
    if (address < epLength && data.size() > epLength) {
      file->problems.push_back("the entry point places the table at " + HexValue(address, 8) +
                               ", inside the entry point itself");
      return;
    }
    file->table = TakeTable(data, address, length, !three, tableWhere, &file->problems);
  }
  if (three) {
    // The maximum size bounds the table; what follows its end-of-table structure is not table.
    const TableWalk walk = WalkTable(file->table);
    if (walk.complete) file->table.resize(walk.usedBytes);
  } else {
    const TableWalk walk = WalkTable(file->table);
    const std::size_t count = DecodeEntryPoint(ep).structureCount;
    if (walk.complete && walk.structures.size() != count) {
      file->notes.push_back("the entry point counts " + std::to_string(count) +
                            " structures; the table holds " +
                            std::to_string(walk.structures.size()));
    }
  }
}

}  // namespace

std::string FormName(TableFile::Form form) {
  switch (form) {
    case TableFile::Form::Raw:
      return "raw SMBIOS structure table";
    case TableFile::Form::EntryPoint2:
      return "dump with an SMBIOS 2.x entry point";
    case TableFile::Form::EntryPoint3:
      return "dump with an SMBIOS 3.x entry point";
    case TableFile::Form::Folder:
      return "folder of tables (smbios_entry_point and DMI)";
  }
  return "";
}

TableFile ReadTableFile(const std::filesystem::path& path, const char* what, std::size_t rawLimit) {
  TableFile file;
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored)) {
    const std::filesystem::path epPath = path / "smbios_entry_point";
    const std::filesystem::path dmiPath = path / "DMI";
    for (const std::filesystem::path& needed : {epPath, dmiPath}) {
      if (!std::filesystem::exists(needed, ignored)) {
        throw InputError(path.string() + ": cannot read: it is a directory without " +
                         needed.filename().string() +
                         " (a folder of tables holds smbios_entry_point and DMI)");
      }
    }
    file.form = TableFile::Form::Folder;
    const Bytes ep = ReadLimited(epPath, "the entry point");
    const Bytes dmi = ReadLimited(dmiPath, "the table");
    if (!StartsWith(ep, "_SM_") && !StartsWith(ep, "_SM3_")) {
      throw InputError(epPath.string() + ": not an SMBIOS entry point (no \"_SM_\" or \"_SM3_\")");
    }
    ReadEntryPointForm(&file, ep, &dmi, dmiPath.filename().string());
    return file;
  }
  // Read once (a pipe cannot be read twice), far enough for any table an entry point describes;
  // a device that never ends is cut off at the limit.
  std::string error;
  std::optional<Bytes> read = ReadFileBytes(path.string(), &error, kReadLimit + 1);
  if (!read) throw InputError(path.string() + ": cannot read " + what + ": " + error);
  return ParseTableFile(*read, path.string(), rawLimit);
}

TableFile ParseTableFile(const Bytes& data, const std::string& name, std::size_t rawLimit) {
  TableFile file;
  const bool dump = StartsWith(data, "_SM3_") || StartsWith(data, "_SM_");
  if (!dump && data.size() > rawLimit) {
    throw InputError(name + ": the table image holds more than " + std::to_string(rawLimit) +
                     " bytes, the most the driver's table holds");
  }
  if (data.size() > kReadLimit) {
    throw InputError(name + ": holds more than " + std::to_string(kReadLimit) +
                     " bytes, more than any SMBIOS table");
  }
  if (StartsWith(data, "_SM3_")) {
    file.form = TableFile::Form::EntryPoint3;
    ReadEntryPointForm(&file, data, nullptr, "the file");
  } else if (StartsWith(data, "_SM_")) {
    file.form = TableFile::Form::EntryPoint2;
    ReadEntryPointForm(&file, data, nullptr, "the file");
  } else {
    file.table = data;
  }
  return file;
}

Bytes TableImageOfFile(const std::filesystem::path& path, std::size_t limit,
                       std::vector<std::string>* notes, const char* what, TableFile* read) {
  TableFile file = ReadTableFile(path, what, limit);
  if (!file.problems.empty()) throw InputError(path.string() + ": " + file.problems.front());
  // A table may end without an end-of-table structure: a 3.x table may omit it, and tables from
  // before SMBIOS 2.2 (which brought the type) have none. Where every structure walks and the
  // bytes end just after the last one, the driver gets one appended; a table cut inside a
  // structure stays as it is (and is refused).
  if (EndsWithoutEndOfTable(file.table)) {
    const TableWalk walk = WalkTable(file.table);
    const std::uint16_t last = walk.structures.empty() ? 0 : walk.structures.back().handle;
    const std::uint16_t handle = static_cast<std::uint16_t>(last + 1);
    const Bytes end = {
        127, 4, static_cast<std::uint8_t>(handle & 0xFF), static_cast<std::uint8_t>(handle >> 8),
        0,   0};
    file.table.insert(file.table.end(), end.begin(), end.end());
    if (notes != nullptr) {
      const char* table = file.form == TableFile::Form::Raw ? "the raw table"
                          : file.entryPoint3                ? "the table under the 3.x entry point"
                                                            : "the table under the 2.x entry point";
      notes->push_back(path.string() + ": " + table +
                       " has no end-of-table structure; one is appended at offset " +
                       HexValue(file.table.size() - end.size(), 4));
    }
  }
  if (file.table.size() > limit) {
    throw InputError(path.string() + ": the table is " + std::to_string(file.table.size()) +
                     " bytes; the driver holds at most " + std::to_string(limit));
  }
  if (read != nullptr) *read = file;
  return file.table;
}

bool EndsWithoutEndOfTable(std::span<const std::uint8_t> table) {
  const TableWalk walk = WalkTable(table);
  // Every structure walked and the bytes ran out just after the last one.
  return !walk.complete && walk.malformed && !walk.structures.empty() &&
         walk.usedBytes == table.size() && !walk.problems.empty() &&
         walk.problems.back().offset == table.size();
}

}  // namespace tools
