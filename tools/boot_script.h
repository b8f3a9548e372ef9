// Scripts of protocol calls: JSON Lines, one call per line, replayed through the installed
// interface record as another driver would make them.
//
//   {"call": "Add", "record": "0B 05 00 00 01 41 00 00", "as": "oem"}   # handle 0 (or
//                                                          # 0xFFFE): automatic
//   {"call": "GetNext"}                                    # continues the last GetNext walk
//   {"call": "UpdateString", "handle": "$oem", "string": 1, "text": "Kingston"}
//   {"call": "ReadyToBoot"}
//   {"call": "Table"}
//
// Blank lines and lines starting with '#' are skipped. Arguments are named after the members'
// parameters in lower case; numbers are JSON integers, records hex strings. "as" names the
// handle a call returns (Add's assigned handle, GetNext's, FindFreeHandle's, the Insert calls'),
// and a later line gives it as "handle": "$NAME".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/boot_session.h"
#include "tools/hex.h"

namespace tools {

struct ScriptCall {
  std::string file;
  int line = 0;
  std::string call;
  std::optional<std::uint16_t> handle;
  std::optional<std::uint64_t> producer;
  std::optional<Bytes> record;
  std::optional<std::uint16_t> size;
  std::optional<std::uint64_t> stringNumber;
  std::optional<std::string> text;
  std::optional<std::uint8_t> type;
  std::optional<std::uint8_t> instance;
  std::optional<std::string> as;          // the name this call's handle is given
  std::optional<std::string> handleName;  // "handle": "$NAME": the handle an earlier call named
};

// Reads and checks the whole script. Throws InputError("FILE:LINE: ...") for the first bad line.
std::vector<ScriptCall> LoadScript(const std::string& path);

// Replays calls in order; keeps the GetNext walk between calls.
class ScriptRunner {
 public:
  explicit ScriptRunner(BootSession& session) : session_(session) {}
  // The result object of one call: "call", "line", "status" (for calls with a status) and the
  // out values.
  nlohmann::json Run(const ScriptCall& call);

 private:
  nlohmann::json RunCall(const ScriptCall& call);
  nlohmann::json RunStandard(const ScriptCall& call);
  nlohmann::json RunExtended(const ScriptCall& call);
  nlohmann::json Producer(EFI_HANDLE producer) const;
  nlohmann::json StructureAt(std::uintptr_t address) const;

  BootSession& session_;
  std::uint16_t walk_ = 0xFFFE;  // the handle the last GetNext returned
  // The handles of the named calls: empty where the call returned none (it failed).
  std::map<std::string, std::optional<std::uint16_t>> named_;
  std::map<std::string, std::string> namedBy_;  // how each named call ended, for a refusal
};

// One line of the human report for a result: "Add -> EFI_SUCCESS, handle 0x0015".
std::string DescribeResult(const nlohmann::json& result);

}  // namespace tools
