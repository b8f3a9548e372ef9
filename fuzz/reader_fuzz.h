// What the two reader targets share: the input written to a file of a scratch folder of the
// process's own (beside a link to the example SPD dumps that descriptions name), and the rule
// for a refusal: the reader throws only its own error type, and its message begins with the
// file's name and a line number ("FILE:LINE: ..."), the one line the tools print with exit
// status 2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace fuzz {

// Writes the input to the scratch file (named `name`) and runs `read` on its path; aborts when
// `read` throws anything but a well-formed InputError.
void ReadAsFile(const std::uint8_t* data, std::size_t size, const char* name,
                const std::function<void(const std::string& path)>& read);

}  // namespace fuzz
