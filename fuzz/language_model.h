// A model of the BIOS Language Information structure (type 13) that ready-to-boot builds from
// "PlatformLangCodes" and "PlatformLang", written from its rules:
//   - the codes are read as 6-byte cells, code i in bytes 6i to 6i + 4 of the value, as many
//     cells as the value's size holds whole;
//   - each code with a row in the language table gives one string, in list order, while the
//     string and the closing NUL still fit the structure's 1024 bytes; a code without a row
//     gives no string and takes no number;
//   - Installable Languages counts the strings, Current Language is the number of the string
//     of the last code equal to the first five bytes of "PlatformLang" (0 when none is);
//   - Flags 0, the 15 reserved bytes cleared, Length 0x16; with no string the string-set is
//     two NULs.
#pragma once

#include <array>
#include <cstdint>

#include "fuzz/table_model.h"

namespace fuzz::model {

// `codes`: the bytes of the code list as read (its size gives the cells); `selected`: the first
// five bytes of the selected code as the reader's buffer holds them. `reserved` fills the
// reserved bytes (0 when they are cleared). The Handle field holds 0xFFFF, as the structure is
// built before the table edit gives it its handle.
Bytes LanguageStructure(const Bytes& codes, const std::array<std::uint8_t, 5>& selected,
                        std::uint8_t reserved);

}  // namespace fuzz::model
