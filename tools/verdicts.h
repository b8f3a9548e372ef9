// Verdicts: what the tools tell about a table. Every verdict is of one of two kinds, and the kind
// is decided here and nowhere else; the text report, standard error and the JSON only render it.
//
//   kind           what it says                                    smbios-boot smbios-image driver
//   fault   the driver caused it: the published table does  exit status 1        -
//                  not walk or holds a handle twice, an entry
//                  point does not describe it (or one the build
//                  publishes is missing, or the 2.x and SMBIOS 3
//                  ones name different tables), the driver's state
//                  breaks an invariant, a finding the offered
//                  table did not have that nothing documented
//                  accounts for, a sound table refused at load
//   table finding  true of the table's content whoever made it     warning; with        warning;
//   with
//                  (table_findings.h): strings named but missing,  --werror exit 2      --werror
//                  exit 2 handles naming nothing, module strings that do (build) or 1 not fit,
//                  rules the driver's load refuses                             (show)
//
// A table the driver's load refuses is a finding that blocks: smbios-image refuses to build it
// and `show` counts it a problem, and smbios-boot adds it to a start-up that failed for it.
//
// A finding of the published table is accounted for when the offered table had it (the same
// check at the same field of the same structure) or when the script's protocol calls added,
// removed or changed a structure it involves (its own, or the one its handle field names). The
// driver's documented updates write neither string numbers nor handle fields, and the structure
// the language update builds is consistent by construction; so anything else is the driver's.
// A load rule broken by the published table (the handle sealing would give if it were offered
// again) is a table finding whoever caused it: the table is sound, only offering it again fails.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/description_checks.h"
#include "tools/platform_description.h"
#include "tools/table_findings.h"

namespace tools {

enum class VerdictKind { DriverFault, TableFinding };

struct Verdict {
  VerdictKind kind = VerdictKind::TableFinding;
  // What found it: a finding's check ("missing_string", "reference", "module_string",
  // "refused_as_image"), or for a driver fault "entry_point", "walk", "invariant", "unaccounted"
  // (a finding nothing accounts for), "refused_sound_table".
  std::string check;
  std::string table;    // "offered", "published" or "image"
  std::string where;    // "my-board.bin: offset 0x0374", "FILE:LINE:COL: table.structures[3]"
  std::string message;  // the sentence, without the place
  std::optional<TableFinding> finding;  // the structure and field, for a finding
  bool blocking = false;                // a refusal: an error whatever --werror says
  // A finding of the published table: "offered_image" (the offered table had it), "script"
  // (the script's calls made it), or empty.
  std::string accountedFor;
};

// "WHERE: MESSAGE (the offered image had it)", as standard error and the text report give it.
std::string VerdictText(const Verdict& verdict);
nlohmann::json VerdictJson(const Verdict& verdict);

// A table finding as a warning of its kind (the tools show one of a kind and count the rest).
Warning AsWarning(const Verdict& verdict);

bool HasDriverFault(const std::vector<Verdict>& verdicts);

// The findings of a table before it is offered to the driver, at the description's lines or the
// file's offsets: its content, and the module strings the board's memory update writes. The
// rules of the load are left to the load (RefusalVerdicts).
std::vector<Verdict> OfferedTableVerdicts(const PlatformDescription& d);

// Why the driver refused the offered table at load, from the table check; a driver fault when
// the check finds the table sound and nothing else was made to fail (`faultsInjected` false).
std::vector<Verdict> RefusalVerdicts(const TableImage& offered, bool faultsInjected);

// The verdicts on a table smbios-image reads or builds: the load's refusals (blocking), its
// content and, when a description comes with it, the board's module strings.
std::vector<Verdict> ImageVerdicts(const TableImage& image,
                                   const PlatformDescription* description = nullptr);

// What a boot published, against what was offered.
struct Publication {
  const Bytes* offered = nullptr;  // the table offered to the driver
  Bytes entryPoint;                // the 31 bytes the configuration table names; empty: none
  Bytes table;                     // the bytes its length covers (the SMBIOS 3 one's without it)
  std::uint64_t tableAddress = 0;  // where that table lies
  // The SMBIOS 3 entry point the SMBIOS3_TABLE_GUID entry names (empty: none), and the bytes its
  // maximum size covers at its table address.
  Bytes entryPoint3;
  Bytes table3;
  std::uint64_t table3Address = 0;
  // Why each entry point the driver's build publishes is not there ("no SMBIOS3_TABLE_GUID
  // configuration table entry").
  std::vector<std::string> missingEntryPoints;
  // Handles of structures the script's calls added, removed or changed.
  std::set<std::uint16_t> scriptTouched;
  std::vector<std::string> invariantViolations;  // sim::CheckInvariants
};
std::vector<Verdict> PublishedVerdicts(const Publication& publication);

}  // namespace tools
