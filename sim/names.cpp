// Names and text of statuses, GUIDs, memory types and other values, as traces and reports print
// them.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "sim/driver_file.h"
#include "sim/firmware_impl.h"

namespace sim {

namespace {

// Turns raw firmware values into the text that traces print. The lookups go through a table or a
// switch first and fall back to the value itself, in hex or as a full GUID, so an unknown value
// still prints and never fails. Null pointers become the bare word null, while real strings are
// quoted, which keeps the two apart. The tables are constant and the functions share no other
// state, so they can be called in any order.
struct NamedGuid {
  const EFI_GUID* guid;
  const char* name;
};

// The GUIDs this system names, as the traces print them.
constexpr NamedGuid kKnownGuids[] = {
    {&kSmbiosProtocolGuid, "EFI_SMBIOS_PROTOCOL"},
    {&kSmbiosTableGuid, "SMBIOS_TABLE_GUID"},
    {&kSmbios3TableGuid, "SMBIOS3_TABLE_GUID"},
    {&kTableImageFileGuid, "TableImageFile"},
    {&kFirmwareVolume2ProtocolGuid, "EFI_FIRMWARE_VOLUME2_PROTOCOL"},
    {&kLegacyRegion2ProtocolGuid, "EFI_LEGACY_REGION2_PROTOCOL"},
    {&kLegacyBiosProtocolGuid, "EFI_LEGACY_BIOS_PROTOCOL"},
    {&kLegacyImageProtocolGuid, "LegacyImageProtocol"},
    {&kBoardInfoProtocolGuid, "BoardInfoProtocol"},
    {&kReadyToBootEventGroupGuid, "EFI_EVENT_GROUP_READY_TO_BOOT"},
    {&kPublishedEventGroup1Guid, "PublishedEventGroup1"},
    {&kPublishedEventGroup2Guid, "PublishedEventGroup2"},
    {&kPlatformDataVariableGuid, "PlatformDataVariableGuid"},
    {&kGlobalVariableGuid, "EFI_GLOBAL_VARIABLE"},
    {&kHobListGuid, "HOB_LIST_GUID"},
    {&kSpdHobGuid, "SpdHobGuid"},
    {&kVariableArchProtocolGuid, "EFI_VARIABLE_ARCH_PROTOCOL"},
    {&kSmbiosDriverFileGuid, "SmbiosDriverFile"},
    {&kLoadedImageProtocolGuid, "EFI_LOADED_IMAGE_PROTOCOL"},
};

struct NamedStatus {
  EFI_STATUS status;
  const char* name;
};

// UEFI sets the top bit in errors and leaves it clear in warnings, so the same small number can
// stand here twice: plain 5 is EFI_WARN_STALE_DATA, while 5 with the top bit set is
// EFI_BUFFER_TOO_SMALL. The search compares the whole value.
constexpr NamedStatus kStatusNames[] = {
    {EFI_SUCCESS, "EFI_SUCCESS"},
    {1, "EFI_WARN_UNKNOWN_GLYPH"},
    {2, "EFI_WARN_DELETE_FAILURE"},
    {3, "EFI_WARN_WRITE_FAILURE"},
    {EFI_WARN_BUFFER_TOO_SMALL, "EFI_WARN_BUFFER_TOO_SMALL"},
    {5, "EFI_WARN_STALE_DATA"},
    {EFI_LOAD_ERROR, "EFI_LOAD_ERROR"},
    {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
    {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
    {EFI_BAD_BUFFER_SIZE, "EFI_BAD_BUFFER_SIZE"},
    {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
    {EFI_NOT_READY, "EFI_NOT_READY"},
    {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
    {EFI_WRITE_PROTECTED, "EFI_WRITE_PROTECTED"},
    {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
    {EFI_VOLUME_CORRUPTED, "EFI_VOLUME_CORRUPTED"},
    {EfiError(11), "EFI_VOLUME_FULL"},
    {EfiError(12), "EFI_NO_MEDIA"},
    {EfiError(13), "EFI_MEDIA_CHANGED"},
    {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
    {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED"},
    {EfiError(16), "EFI_NO_RESPONSE"},
    {EfiError(17), "EFI_NO_MAPPING"},
    {EfiError(18), "EFI_TIMEOUT"},
    {EfiError(19), "EFI_NOT_STARTED"},
    {EFI_ALREADY_STARTED, "EFI_ALREADY_STARTED"},
    {EFI_ABORTED, "EFI_ABORTED"},
    {EfiError(22), "EFI_ICMP_ERROR"},
    {EfiError(23), "EFI_TFTP_ERROR"},
    {EFI_PROTOCOL_ERROR, "EFI_PROTOCOL_ERROR"},
    {EfiError(25), "EFI_INCOMPATIBLE_VERSION"},
    {EfiError(26), "EFI_SECURITY_VIOLATION"},
    {EfiError(27), "EFI_CRC_ERROR"},
    {EfiError(28), "EFI_END_OF_MEDIA"},
    {EfiError(31), "EFI_END_OF_FILE"},
    {EfiError(32), "EFI_INVALID_LANGUAGE"},
    {EFI_COMPROMISED_DATA, "EFI_COMPROMISED_DATA"},
};

}  // namespace

// A byte comparison is enough because the 16 bytes of a GUID (4 + 2 + 2 + 8) leave no padding that
// could differ between equal values.
bool operator==(const EFI_GUID& a, const EFI_GUID& b) {
  return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0;
}

std::string StatusName(EFI_STATUS status) {
  for (const NamedStatus& named : kStatusNames) {
    if (named.status == status) return named.name;
  }
  // A status outside the table keeps its full value, top bit included, so an unknown error can
  // still be told from a warning.
  return internal::HexText(status);
}

std::string GuidText(const EFI_GUID& guid) {
  // The text takes 36 characters and a terminator, so 40 is enough. The first three fields print
  // as numbers and Data4 byte by byte, its first two bytes forming the fourth group.
  char text[40];
  std::snprintf(text, sizeof text,
                "%08" PRIX32 "-%04" PRIX16 "-%04" PRIX16 "-%02X%02X-%02X%02X%02X%02X%02X%02X",
                guid.Data1, guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2],
                guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return text;
}

std::string GuidName(const EFI_GUID& guid) {
  for (const NamedGuid& known : kKnownGuids) {
    // Compares the GUIDs themselves, not their addresses, so a copy held by a caller finds its
    // name too.
    if (*known.guid == guid) return known.name;
  }
  return GuidText(guid);
}

namespace internal {

std::string HexText(std::uint64_t value) {
  // The longest result is "0x", 16 digits and the terminator, 19 bytes. There are no leading
  // zeros: 4096 gives 0x1000 and 0 gives 0x0.
  char text[24];
  std::snprintf(text, sizeof text, "0x%" PRIX64, value);
  return text;
}

std::string GuidArgText(const EFI_GUID* guid) {
  return guid == nullptr ? "null" : GuidName(*guid);
}

std::string MemoryTypeName(std::uint32_t type) {
  // The position is the type's number, so the order must not change: 7 gives
  // EfiConventionalMemory.
  static constexpr const char* kNames[] = {"EfiReservedMemoryType",
                                           "EfiLoaderCode",
                                           "EfiLoaderData",
                                           "EfiBootServicesCode",
                                           "EfiBootServicesData",
                                           "EfiRuntimeServicesCode",
                                           "EfiRuntimeServicesData",
                                           "EfiConventionalMemory",
                                           "EfiUnusableMemory",
                                           "EfiACPIReclaimMemory",
                                           "EfiACPIMemoryNVS",
                                           "EfiMemoryMappedIO",
                                           "EfiMemoryMappedIOPortSpace",
                                           "EfiPalCode",
                                           "EfiPersistentMemory",
                                           "EfiUnacceptedMemoryType"};
  // The bound keeps types above 15 from reading past the table; 16 prints as 0x10.
  if (type < std::size(kNames)) return kNames[type];
  return HexText(type);
}

std::string TplName(EFI_TPL tpl) {
  switch (tpl) {
    case TPL_APPLICATION:
      return "TPL_APPLICATION";
    case TPL_CALLBACK:
      return "TPL_CALLBACK";
    case TPL_NOTIFY:
      return "TPL_NOTIFY";
    case TPL_HIGH_LEVEL:
      return "TPL_HIGH_LEVEL";
    default:
      // Levels between the named ones are legal, so they print as numbers.
      return HexText(tpl);
  }
}

std::string Utf16Text(const std::u16string& text) {
  std::string out = "\"";
  for (char16_t c : text) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      // A backslash, the letter u, four digits and the terminator need 7 bytes.
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(c));
      out += escape;
    }
  }
  return out + "\"";
}

// The text must end in a zero unit, since the conversion reads up to it.
std::string Utf16Text(const char16_t* text) {
  if (text == nullptr) return "null";
  return Utf16Text(std::u16string(text));
}

}  // namespace internal

}  // namespace sim
