// Writes protocol calls back as a script in the JSON Lines format LoadScript reads (one call
// per line, the arguments a call was given and no others), so that reading it again gives the
// same calls: what the script reader's fuzz target checks the reader with.
#pragma once

#include <string>
#include <vector>

#include "tools/boot_script.h"

namespace tools {

// One call as its line, without the newline.
std::string ScriptLine(const ScriptCall& call);
void WriteScript(const std::vector<ScriptCall>& calls, const std::string& path);

// Whether two calls are the same call with the same arguments; where each stands in its file
// does not count.
bool SameCall(const ScriptCall& a, const ScriptCall& b);

}  // namespace tools
