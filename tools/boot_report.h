// The report of one boot: what was loaded, what the dynamic updates changed, what the script
// did, what ready-to-boot did, the published table with its checksum verdicts, and dmidecode's
// decoding of it. Built once as data, printed as text for a person or as JSON.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/boot_session.h"
#include "tools/platform_description.h"
#include "tools/table_image.h"
#include "tools/verdicts.h"

namespace tools {

struct BootRecord {
  const PlatformDescription* description = nullptr;
  std::string scriptPath;
  EFI_STATUS startStatus = EFI_SUCCESS;
  std::size_t traceAfterStart = 0;  // the trace entries of start-up end here
  TableSnapshot afterStart;
  TableSnapshot afterScript;               // after the script's last call
  TableSnapshot published;                 // as the configuration table describes it at the end
  TableSnapshot publishedSmbios3;          // as the SMBIOS 3 configuration table describes it
  std::uintptr_t configurationTable3 = 0;  // the SMBIOS3_TABLE_GUID entry; 0 when none
  bool smbios3Only = false;                // the driver's build publishes no 2.x entry point
  std::vector<nlohmann::json> results;     // one per script call
  bool signalledByScript = false;
  std::uintptr_t configurationTable = 0;
  std::size_t group1Runs = 0;
  std::size_t group2Runs = 0;
  std::uint16_t tableCapacity = 0;       // QueryTableSize after ready-to-boot
  std::optional<std::string> dmidecode;  // its output, when it ran
  std::string dmidecodeNote;             // why it did not run, or its exit status
  // The verdicts: on the offered table before the boot, on why the driver refused it at load,
  // and on the published table at the end.
  std::vector<Verdict> offeredVerdicts;
  std::vector<Verdict> refusalVerdicts;
  std::vector<Verdict> publishedVerdicts;
};

// The version of the JSON layouts (the --json report and the --results lines) that
// docs/json-output.md describes; it rises when a key changes meaning or goes away.
inline constexpr int kJsonSchemaVersion = 2;

// Gathers the ready-to-boot facts that the session holds (legacy parties, CSM16 registers,
// module placement, pool) into the record's JSON form and prints.
nlohmann::json ReportJson(const BootRecord& record, BootSession& session);
std::string ReportText(const BootRecord& record, BootSession& session);

// Which entry points the driver that ran publishes (its build settings; the 2.x one alone for an
// image without a settings record).
bool PublishesSmbios2(const BootSession& session);
bool PublishesSmbios3(const BootSession& session);

// The published entry point a dump shows: `asked` "2" or "3", or, when empty, the 2.x one when
// it was published and the SMBIOS 3 one otherwise (`preferSmbios3`: the SMBIOS 3 one when it
// was published, as Linux chooses). Null when the one asked for was not published.
const TableSnapshot* ChosenEntryPoint(const BootRecord& record, const std::string& asked,
                                      bool preferSmbios3 = false);

// The verdicts on the published table (verdicts.h): the entry point against the walk, the walk's
// problems, the table's findings against the offered table's and the script's changes, and each
// violation of the driver's invariants.
std::vector<Verdict> PublishedTableVerdicts(const BootRecord& record, BootSession& session);

}  // namespace tools
