// The SMBIOS driver's firmware file: its sections and dependency expression (see driver_file.h).
#include "sim/driver_file.h"

#include "driver/platform/uefi_guids.h"

namespace sim {
namespace {

// Writes the integer fields low byte first by shifting, whatever the host's byte order: Data1
// 0x18E3E9DC becomes DC E9 E3 18. Data4 is already a byte array and is copied as it is.
void AppendGuid(Bytes& out, const EFI_GUID& guid) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<std::uint8_t>(guid.Data1 >> (8 * i)));
  for (int i = 0; i < 2; ++i)
    out.push_back(static_cast<std::uint8_t>(guid.Data2 >> (8 * i)));
  for (int i = 0; i < 2; ++i)
    out.push_back(static_cast<std::uint8_t>(guid.Data3 >> (8 * i)));
  out.insert(out.end(), guid.Data4, guid.Data4 + 8);
}

}  // namespace

std::string UserInterfaceText(const Bytes& body) {
  std::string text;
  // The `i + 1` bound ignores an odd last byte and handles an empty body.
  for (std::size_t i = 0; i + 1 < body.size(); i += 2) {
    const std::uint16_t c = static_cast<std::uint16_t>(body[i] | (body[i + 1] << 8));
    if (c == 0) break;
    text += c < 0x80 ? static_cast<char>(c) : '?';
  }
  return text;
}

Bytes DepexRequiringAll(const std::vector<EFI_GUID>& protocols) {
  Bytes depex;
  // END needs one value on the stack, so an empty list must still push something.
  if (protocols.empty()) depex.push_back(kDepexTrue);
  for (std::size_t i = 0; i < protocols.size(); ++i) {
    depex.push_back(kDepexPush);
    AppendGuid(depex, protocols[i]);
    // Joining after each GUID but the first keeps the stack at two values at most and leaves one
    // for END: three protocols give PUSH, PUSH, AND, PUSH, AND, END.
    if (i > 0) depex.push_back(kDepexAnd);
  }
  depex.push_back(kDepexEnd);
  return depex;
}

Bytes SmbiosDriverDepex() {
  return DepexRequiringAll({kFirmwareVolume2ProtocolGuid, kVariableArchProtocolGuid});
}

FvFile SmbiosDriverFile(const Bytes& pe32Image) {
  FvFile file;
  file.name = kSmbiosDriverFileGuid;
  file.type = kFvFileTypeDriver;
  file.sections = {RawSection(kSectionPe32, pe32Image),
                   RawSection(kSectionDxeDepex, SmbiosDriverDepex()),
                   UserInterfaceSection(kSmbiosDriverName)};
  return file;
}

}  // namespace sim
