// Text for people: counts with their nouns, and the bytes of an SMBIOS string made safe to print.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tools {

// "1 structure", "21 structures": the noun in the plural ('s' added) unless the count is 1.
std::string Counted(std::size_t count, const std::string& noun);

// An SMBIOS string as the tools print it, the same in every report, listing and JSON value:
// printable ASCII and well-formed UTF-8 stay as they are; a backslash and a double quote are
// escaped (\\, \"); every other byte (controls, DEL, C1 controls, bytes that are not UTF-8, such
// as the 0xFF of an erased flash string) is written \xHH. The result is valid UTF-8 and shows
// every byte of the string.
std::string EscapedString(std::string_view bytes);

}  // namespace tools
