// Sequences of all fifteen operations of the interface record, with arbitrary records, handles,
// strings and sizes, records that lie inside the live table, and failures of AllocatePool,
// FreePool, UnLock and Lock, before and after ready-to-boot (which an operation of the input
// signals, so that the later edits happen in the legacy region). Input:
//   sized        the table image
//   then, until the input ends, operations: u8 operation, u8 fault, u16 handle, u8 argument,
//   sized payload (at most 300 bytes)
// Add takes the handle field, unless bit 5 of the argument asks for an automatic handle: 0xFFFE
// (the current PI value) with bit 4, else 0.
// After each operation the state is sound (sim/invariants.h); a failed operation left every
// byte of the table's buffer, the entry point and the registry as they were; a copy handed out
// is the structure's bytes; an automatic Add gave the record the end-of-table handle it found,
// put it into the table as given and recorded its producer under that handle.
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include "driver/core/core.h"
#include "driver/core/driver_state.h"
#include "fuzz/fuzz_checks.h"
#include "fuzz/fuzz_input.h"
#include "tools/boot_session.h"
#include "tools/table_image.h"
#include "tools/yaml_fields.h"

namespace {

using fuzz::Bytes;

enum Operation : std::uint8_t {
  kAdd,
  kUpdateString,
  kRemove,
  kGetNext,
  kQueryEntryPoint,
  kQueryScratchArea,
  kQueryTableSize,
  kFindFreeHandle,
  kInsertAutoHandle,
  kInsertWithHandle,
  kEraseByHandle,
  kCopyOutByHandle,
  kCopyOutByType,
  kReplaceByHandle,
  kRefreshEntryPoint,
  kReadyToBoot,
  kOperations
};

const char* const kFaultedServices[] = {"AllocatePool", "FreePool", "UnLock", "Lock"};

// Everything a failed operation must leave as it was.
struct State {
  const std::uint8_t* base;
  std::uint16_t bufferLength;
  std::uint16_t highestHandle;
  Bytes buffer;
  const std::uint8_t* entryPointAddress;
  Bytes entryPoint;
  Bytes registry;
  bool operator==(const State&) const = default;
};

State Capture() {
  const CoreState& core = gDriver.Core;
  State s{core.Table.Base,
          core.Table.BufferLength,
          core.Table.HighestHandle,
          Bytes(core.Table.Base, core.Table.Base + core.Table.BufferLength),
          core.CurrentEntryPoint,
          Bytes(core.CurrentEntryPoint, core.CurrentEntryPoint + 0x1F),
          {}};
  const auto* registry = reinterpret_cast<const std::uint8_t*>(core.Registry);
  s.registry.assign(registry, registry + sizeof core.Registry);
  return s;
}

// The structure of the live table at position `index` (modulo the count), or null.
std::uint8_t* StructureAt(std::size_t index) {
  std::uint8_t* base = gDriver.Core.Table.Base;
  std::vector<std::uint8_t*> all;
  for (std::uint8_t* s = base;; s += StructureSpan(s)) {
    all.push_back(s);
    if (s[0] == 127) break;
  }
  return all[index % all.size()];
}

std::uint16_t EndOfTableHandle() {
  std::uint8_t* s = gDriver.Core.Table.Base;
  while (s[0] != 127)
    s += StructureSpan(s);
  return HandleOf(s);
}

bool IsEdit(std::uint8_t op) {
  return op == kAdd || op == kUpdateString || op == kRemove || op == kInsertAutoHandle ||
         op == kInsertWithHandle || op == kEraseByHandle || op == kReplaceByHandle;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  tools::PlatformDescription d;
  d.file = "fuzz-input";
  d.board.present = false;
  d.table.table = in.Sized(4096);
  d.table.volume = tools::BuildTableVolume(d.table.table, d.table.subtype);
  d.variables.push_back({"PlatformLangCodes", kGlobalVariableGuid,
                         Bytes{'e', 'n', '-', 'U', 'S', ';', 'f', 'r', '-', 'F', 'R', 0}});
  d.variables.push_back({"PlatformLang", kGlobalVariableGuid, Bytes{'f', 'r', '-', 'F', 'R', 0}});
  tools::BootSession session(d);
  if (session.Start() != EFI_SUCCESS) return 0;
  sim::Firmware& fw = session.Fw();
  const SmbiosInterface* smbios = session.Interface();
  EFI_BOOT_SERVICES* bs = fw.SystemTable()->BootServices;
  std::size_t leaked = 0;  // boot-services blocks a failed FreePool left behind
  std::uint16_t walk = 0xFFFE;

  while (!in.AtEnd()) {
    const std::uint8_t op = in.U8() % kOperations;
    const std::uint8_t fault = in.U8();
    std::uint16_t handle = in.U16();
    const std::uint8_t argument = in.U8();
    const Bytes payload = in.Sized(300);

    // The record: the payload in a guarded pool block of its own, or a live structure.
    const bool inTable = (argument & 0x40) != 0;
    std::uint8_t* record = nullptr;
    std::uint16_t recordSize = 0;
    std::uint8_t* host = nullptr;
    if (inTable) {
      record = StructureAt(payload.size());
      recordSize = StructureSpan(record);
    } else {
      // Add measures its record, so it gets a structure that ends inside the block.
      Bytes bytes = payload;
      if (op == kAdd || op == kUpdateString) bytes.insert(bytes.end(), {0, 0});
      if (op == kAdd && (bytes.size() < 6 || bytes[1] < 4 || bytes[1] > bytes.size() - 2)) continue;
      host = static_cast<std::uint8_t*>(fw.HostAllocate(bytes.size() + 1));
      if (!bytes.empty()) std::memcpy(host, bytes.data(), bytes.size());
      record = host;
      recordSize = static_cast<std::uint16_t>(payload.size());
    }

    const State before = Capture();
    std::string faulted;
    if (fault & 0x80) {
      faulted = kFaultedServices[fault & 3];
      fw.FailNthCall(faulted, ((fault >> 2) & 3) + 1,
                     faulted == "AllocatePool" ? EFI_OUT_OF_RESOURCES : EFI_DEVICE_ERROR);
    }
    EFI_STATUS status = EFI_SUCCESS;
    VOID* copy = nullptr;
    UINT16 copySize = 0;
    const std::uint8_t* copied = nullptr;  // the structure a copy must match
    switch (op) {
      case kAdd: {
        EFI_SMBIOS_HANDLE h = handle;
        if ((argument & 0x20) != 0) h = (argument & 0x10) != 0 ? 0xFFFE : 0;
        const bool automatic = h == 0 || h == 0xFFFE;
        const std::uint16_t endHandle = EndOfTableHandle();
        const EFI_HANDLE producer = reinterpret_cast<EFI_HANDLE>(std::uintptr_t{argument});
        status =
            smbios->Add(smbios, producer, &h, reinterpret_cast<EFI_SMBIOS_TABLE_HEADER*>(record));
        if (automatic && !EFI_ERROR(status)) {
          std::uint8_t* cursor = gDriver.Core.Table.Base;
          EFI_HANDLE recorded = nullptr;
          LookupProducer(h, &recorded);
          if (h != endHandle || !LocateByHandle(&cursor, h) || recorded != producer ||
              (!inTable && (HandleOf(record) != h ||
                            std::memcmp(cursor, record, StructureSpan(record)) != 0))) {
            fuzz::Fail("an automatic Add's handle, structure or producer");
          }
        }
        break;
      }
      case kUpdateString: {
        EFI_SMBIOS_HANDLE h = handle;
        UINTN number = argument & 0x3F;
        status = smbios->UpdateString(smbios, &h, &number, reinterpret_cast<CHAR8*>(record));
        break;
      }
      case kRemove:
        status = smbios->Remove(smbios, handle);
        break;
      case kGetNext: {
        EFI_SMBIOS_HANDLE h = (argument & 1) ? walk : handle;
        EFI_SMBIOS_TYPE type = payload.empty() ? 0 : payload[0];
        EFI_SMBIOS_TABLE_HEADER* found = nullptr;
        EFI_HANDLE producer = nullptr;
        status = smbios->GetNext(smbios, &h, (argument & 2) ? &type : nullptr, &found,
                                 (argument & 4) ? &producer : nullptr);
        walk = h;
        if (!EFI_ERROR(status) && HandleOf(reinterpret_cast<UINT8*>(found)) != h)
          fuzz::Fail("GetNext's handle");
        break;
      }
      case kQueryEntryPoint:
        if (smbios->QueryEntryPoint() != gDriver.Core.CurrentEntryPoint) {
          fuzz::Fail("QueryEntryPoint is not the entry point in use");
        }
        break;
      case kQueryScratchArea:
        (void)smbios->QueryScratchArea();
        break;
      case kQueryTableSize:
        if (smbios->QueryTableSize() != gDriver.Core.Table.BufferLength) {
          fuzz::Fail("QueryTableSize is not the buffer length");
        }
        break;
      case kFindFreeHandle: {
        const std::uint16_t free = smbios->FindFreeHandle();
        std::uint8_t* cursor = gDriver.Core.Table.Base;
        if (free != 0xFFFF && LocateByHandle(&cursor, free)) fuzz::Fail("FindFreeHandle in use");
        break;
      }
      case kInsertAutoHandle:
        status = smbios->InsertAutoHandle(record, recordSize);
        break;
      case kInsertWithHandle:
        status = smbios->InsertWithHandle(handle, record, recordSize);
        break;
      case kEraseByHandle:
        status = smbios->EraseByHandle(handle);
        break;
      case kCopyOutByHandle:
        status = smbios->CopyOutByHandle(handle, &copy, &copySize);
        if (!EFI_ERROR(status)) {
          std::uint8_t* cursor = gDriver.Core.Table.Base;
          if (LocateByHandle(&cursor, handle)) copied = cursor;
        }
        break;
      case kCopyOutByType:
        status = smbios->CopyOutByType(static_cast<UINT8>(handle), argument, &copy, &copySize);
        if (!EFI_ERROR(status)) {
          std::uint8_t* cursor = gDriver.Core.Table.Base;
          std::uint8_t* found = nullptr;
          if (LocateByType(&cursor, &found, static_cast<UINT8>(handle),
                           static_cast<UINT8>(handle) == 127 ? 1 : argument)) {
            copied = found;
          }
        }
        break;
      case kReplaceByHandle:
        status = smbios->ReplaceByHandle(handle, record, recordSize);
        break;
      case kRefreshEntryPoint:
        status = smbios->RefreshEntryPoint();
        break;
      case kReadyToBoot:
        session.SignalReadyToBoot();
        break;
    }
    fw.ClearFaults();
    if (faulted == "FreePool") leaked = fw.OutstandingBlocks(EfiBootServicesData).size();
    if (copy != nullptr) {
      if (copied == nullptr || copySize != StructureSpan(copied) ||
          std::memcmp(copy, copied, copySize) != 0) {
        fuzz::Fail("a copy handed out is not the structure's bytes");
      }
      bs->FreePool(copy);
    } else if (!EFI_ERROR(status) && (op == kCopyOutByHandle || op == kCopyOutByType)) {
      fuzz::Fail("a copy reported made is null");
    }
    if (host != nullptr) fw.HostFree(host);
    if (faulted == "Lock") fuzz::RelockLegacyRegion(fw);
    if (IsEdit(op) && EFI_ERROR(status) && !(Capture() == before)) {
      fuzz::Fail("a failed operation " + std::to_string(op) +
                 " changed the table, the entry point "
                 "or the registry");
    }
    fuzz::CheckSound(fw, {.allowedBootBlocks = leaked}, "after an operation");
  }
  return 0;
}
