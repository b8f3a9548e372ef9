// What the protocol and table-edit targets check against the model of the table
// (sim/table_model.h) after every operation.
#pragma once

#include <string>

#include "sim/table_model.h"

namespace fuzz {

// Aborts, naming every difference, when the driver's table, buffer length, HighestHandle,
// registry or entry point is not the model's.
void CheckAgainstModel(const sim::TableModel& model, const std::string& when);

// Aborts when an operation's status is not the model's.
void CheckStatus(const char* operation, EFI_STATUS status, EFI_STATUS expected);

}  // namespace fuzz
