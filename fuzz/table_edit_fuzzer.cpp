// Feeds arbitrary records and handles to the interface record's editing operations, one
// operation after another on one table, and checks after each that the table is still a table:
// it walks from Base to an end-of-table structure within BufferLength, the end-of-table handle
// equals HighestHandle, both entry point checksums hold, no boot-services block leaks, and the
// memory-only part of the invariant checker (sim/invariants.h) finds nothing: every handle
// distinct and unreserved, the entry point describing the table, the registry sound.
// A failed operation must leave every table byte as it was.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/core/core.h"
#include "driver/core/driver_state.h"
#include "driver/lifecycle/lifecycle.h"
#include "driver/platform/byte_access.h"
#include "driver/platform/firmware_services.h"
#include "driver/protocol/smbios_interface.h"
#include "fuzz/fake_firmware.h"
#include "sim/invariants.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A small table in handle order: BIOS (0), System (1) with three strings, end-of-table.
const Bytes kSeedTable = {0,    0x12, 0,    0,   1,   2,   0,   0xE0, 3,   0x7F, 0x80, 0x98,
                          0x8B, 0x3F, 0x01, 0,   0,   0,   'V', 0,    'R', '1',  0,    0,
                          1,    0x08, 1,    0,   1,   2,   3,   0,    'M', 'a',  'k',  'e',
                          'r',  0,    'B',  'o', 'a', 'r', 'd', 0,    'S', 'N',  '0',  '1',
                          0,    0,    127,  4,   2,   0,   0,   0};

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckTable() {
  const StructureTable& t = gDriver.Core.Table;
  std::size_t at = 0;
  std::size_t count = 0;
  std::size_t largest = 0;
  for (;;) {
    Check(at + 4 <= t.BufferLength);
    const std::uint8_t* s = t.Base + at;
    Check(s[1] >= 4);
    std::size_t p = at + s[1];
    while (p + 1 < t.BufferLength && !(t.Base[p] == 0 && t.Base[p + 1] == 0))
      ++p;
    Check(p + 1 < t.BufferLength);
    ++count;
    if (s[0] == 127) {
      Check(ReadU16(s + 2) == t.HighestHandle);
      at = p + 2;
      break;
    }
    if (p + 2 - at > largest) largest = p + 2 - at;
    at = p + 2;
  }
  // The entry point describes the table as this byte-at-a-time walk measures it.
  const std::uint8_t* ep = gDriver.Core.CurrentEntryPoint;
  Check(ReadU16(ep + kEpTableLengthOffset) == at);
  Check(ReadU16(ep + kEpStructureCountOffset) == count);
  Check(ReadU16(ep + kEpMaxStructureSizeOffset) == largest);
  Check(ReadU32(ep + kEpTableAddressOffset) ==
        static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(t.Base)));
  std::uint8_t outer = 0, inner = 0;
  for (int i = 0; i < 0x1F; ++i)
    outer = static_cast<std::uint8_t>(outer + ep[i]);
  for (int i = 0x10; i < 0x1F; ++i)
    inner = static_cast<std::uint8_t>(inner + ep[i]);
  Check(outer == 0 && inner == 0);
  const std::vector<std::string> violations = sim::CheckTableState(
      sim::ReadDriverView(), t.BufferLength, {{"the entry point", gDriver.Core.CurrentEntryPoint}});
  if (!violations.empty()) {
    std::fputs(sim::FormatViolations(violations).c_str(), stderr);
    std::abort();
  }
}

Bytes Snapshot() {
  const StructureTable& t = gDriver.Core.Table;
  return Bytes(t.Base, t.Base + TableSpan(t.Base));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FakeFirmware firmware;
  ResetDriver();
  RecordSystemTable(reinterpret_cast<EFI_HANDLE>(1), firmware.SystemTable());
  EFI_BOOT_SERVICES* bs = firmware.SystemTable()->BootServices;
  // Start-up's own steps: the seed image adopted into runtime pool, then the entry point copy.
  Bytes image = kSeedTable;
  Check(AdoptTableImage(image.data(), static_cast<UINT16>(image.size())) == EFI_SUCCESS);
  Check(CopyEntryPointTemplate() == EFI_SUCCESS);
  RefreshEntryPoint(gDriver.Core.CurrentEntryPoint);
  SeedProducers(reinterpret_cast<EFI_HANDLE>(1));

  const SmbiosInterface* smbios = &gSmbiosInterface;
  std::size_t at = 0;
  // Each operation: opcode, handle (2 bytes), failing-allocation budget, length, payload.
  while (at + 5 <= size) {
    std::uint8_t op = data[at];
    std::uint16_t handle = static_cast<std::uint16_t>(data[at + 1] | (data[at + 2] << 8));
    long budget = data[at + 3] < 0x80 ? -1 : data[at + 3] & 0x03;
    std::size_t length = data[at + 4];
    at += 5;
    if (length > size - at) length = size - at;
    Bytes payload(data + at, data + at + length);
    at += length;

    Bytes before = Snapshot();
    firmware.FailAllocationsAfter(budget);
    EFI_STATUS status = EFI_SUCCESS;
    UINT16 payloadSize = static_cast<UINT16>(payload.size());
    switch (op % 6) {
      case 0:
        status = smbios->InsertWithHandle(handle, payload.data(), payloadSize);
        break;
      case 1:
        status = smbios->EraseByHandle(handle);
        break;
      case 2:
        status = smbios->ReplaceByHandle(handle, payload.data(), payloadSize);
        break;
      case 3: {
        payload.push_back(0);
        payload.push_back(0);
        EFI_SMBIOS_HANDLE h = handle;
        UINTN number = length == 0 ? 0 : payload[0] % 5;
        status =
            smbios->UpdateString(smbios, &h, &number, reinterpret_cast<CHAR8*>(payload.data() + 1));
        break;
      }
      case 4: {
        // Add measures the record itself, so it needs a structure with a closing NUL pair.
        payload.push_back(0);
        payload.push_back(0);
        if (payload.size() >= 6 && payload[1] >= 4 && payload[1] <= payload.size() - 2) {
          EFI_SMBIOS_HANDLE h = handle;
          status = smbios->Add(smbios, nullptr, &h,
                               reinterpret_cast<EFI_SMBIOS_TABLE_HEADER*>(payload.data()));
        }
        break;
      }
      case 5: {
        VOID* copy = nullptr;
        UINT16 copySize = 0;
        status = smbios->CopyOutByHandle(handle, &copy, &copySize);
        if (!EFI_ERROR(status)) IgnoreStatus(bs->FreePool(copy));
        break;
      }
    }
    firmware.FailAllocationsAfter(-1);
    CheckTable();
    if (EFI_ERROR(status)) Check(Snapshot() == before);
    Check(firmware.OutstandingBootBlocks() == 0);
  }
  return 0;
}
