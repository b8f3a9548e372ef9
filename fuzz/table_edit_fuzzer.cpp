// Arbitrary table images adopted as start-up adopts them, then arbitrary records (up to 65535
// bytes), handles and strings fed to the interface record's editing operations, one after
// another, with allocation failures, on the small fake firmware (fast enough for millions of
// runs), in a pool buffer or in place in a fixed area as in the legacy region. The driver runs
// beside the model of the table (sim/table_model.h):
//   - the image check accepts an image exactly when the model does;
//   - after every operation its status and results are the model's, and the driver's table,
//     buffer length, HighestHandle, registry and entry point are the model's; a failed
//     operation changes no table byte; no boot-services block leaks; the memory-only part of
//     the invariant checker (sim/invariants.h) finds nothing.
//
// Input:
//   image        fuzz::ReadImage (fuzz/fuzz_bytes.h)
//   u8           bit 0: the table is then moved into an area of its length plus
//   u16          this many bytes, where it is edited in place;
//                bits 1-2: the entry points the build publishes (modulo 3: 2.x, 2.x and SMBIOS 3,
//                SMBIOS 3 alone; the fake pool lies above 4 GiB, so with a 2.x one every table
//                buffer is pages below 4 GiB, without one the pool's), bits 3-5 the minor version
//                the SMBIOS 3 one names
//   then, until the input ends, operations:
//     u8 operation, u8 failure (bit 7: allocations fail after bits 0-1 more succeed),
//     u16 handle, u16 argument, sized payload (at most 65535 bytes)
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/core/core.h"
#include "driver/core/driver_state.h"
#include "driver/core/table_state.h"
#include "driver/core/table_validation.h"
#include "driver/lifecycle/lifecycle.h"
#include "driver/platform/driver_settings.h"
#include "driver/platform/firmware_services.h"
#include "driver/protocol/smbios_interface.h"
#include "fuzz/fake_firmware.h"
#include "fuzz/fuzz_bytes.h"
#include "fuzz/model_checks.h"
#include "sim/invariants.h"
#include "sim/table_model.h"

namespace {

using fuzz::Bytes;

const auto kImageHandle = reinterpret_cast<EFI_HANDLE>(std::uintptr_t{1});

void Check(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
  }
}

// The memory-only checks, of the entry points the build publishes.
void CheckMemoryInvariants(bool smbios2, bool smbios3) {
  const StructureTable& t = gDriver.Core.Table;
  std::vector<sim::EntryPointToCheck> entryPoints;
  if (smbios2) entryPoints.push_back({"the entry point", gDriver.Core.CurrentEntryPoint});
  if (smbios3) {
    entryPoints.push_back(
        {"the SMBIOS 3 entry point", gDriver.Core.CurrentSmbios3EntryPoint, true});
  }
  const std::vector<std::string> violations =
      sim::CheckTableState(sim::ReadDriverView(), t.BufferLength, entryPoints);
  if (!violations.empty()) {
    std::fputs(sim::FormatViolations(violations).c_str(), stderr);
    std::abort();
  }
}

Bytes Buffer() {
  const StructureTable& t = gDriver.Core.Table;
  return Bytes(t.Base, t.Base + t.BufferLength);
}

// An area of memory below 4 GiB, where a 2.x entry point can name a table.
struct Area {
  std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  void Map(std::size_t n) {
    size = n;
    void* at =
        mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    Check(at != MAP_FAILED, "an area below 4 GiB");
    bytes = static_cast<std::uint8_t*>(at);
    std::memset(bytes, 0xA5, n);
  }
  ~Area() {
    if (bytes != nullptr) munmap(bytes, size);
  }
};

std::string TextOf(const Bytes& bytes) {
  std::size_t n = 0;
  while (n < bytes.size() && bytes[n] != 0)
    ++n;
  return std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  Bytes image = fuzz::ReadImage(in);
  const sim::ImageModel verdict = sim::ReadTableImage(image.data(), image.size());
  Check(TableImageIsSound(image.data(), image.size()) == verdict.acceptable,
        "the image check and the model disagree on the image");
  if (!verdict.acceptable) return 0;

  // The placement and the build's entry points.
  const std::uint8_t placement = in.U8();
  const std::uint16_t extra = in.U16();
  DriverSettings settings = BuildDriverSettings();
  settings.EntryPoints = static_cast<UINT8>(((placement >> 1) & 3) % 3);
  settings.Smbios3Minor = static_cast<UINT8>((placement >> 3) & 7);
  const bool smbios2 = settings.EntryPoints != kEntryPointsSmbios3;
  const bool smbios3 = settings.EntryPoints != kEntryPointsSmbios2;

  fuzz::FakeFirmware firmware;
  ResetDriver();
  SetDriverSettings(settings);
  RecordSystemTable(kImageHandle, firmware.SystemTable());
  EFI_BOOT_SERVICES* bs = firmware.SystemTable()->BootServices;
  // Start-up's own steps: the image adopted into runtime pool, the entry point copy, the
  // registry seeded.
  Check(CopyEntryPointTemplate() == EFI_SUCCESS, "the entry point copy");
  Check(AdoptTableImage(image.data(), static_cast<UINT16>(image.size())) == EFI_SUCCESS,
        "the image adopted");
  RefreshCurrentEntryPoints();
  SeedProducers(kImageHandle);
  sim::TableModel model(verdict, kImageHandle);
  model.SetEntryPoints(smbios2, smbios3);
  model.SetSmbios3Version(settings.Smbios3Major, settings.Smbios3Minor, settings.Smbios3Docrev);
  // The fake pool is the C heap, above 4 GiB: a table buffer a 2.x entry point names is taken
  // from pages below.
  model.SetPoolAbove4GiB(true);

  // In place: the table's bytes copied into a fixed area below 4 GiB, which it then never
  // leaves.
  Area area;
  if (placement & 1) {
    const std::size_t capacity = std::min<std::size_t>(image.size() + extra, 0xFFFF);
    area.Map(capacity);
    std::memcpy(area.bytes, gDriver.Core.Table.Base, gDriver.Core.Table.BufferLength);
    SettleTableInLegacyArea(area.bytes, static_cast<UINT16>(capacity));
    RefreshCurrentEntryPoints();
    model.MoveToLegacyArea(static_cast<std::uint16_t>(capacity));
  }
  fuzz::CheckAgainstModel(model, "after the image was adopted");

  const SmbiosInterface* smbios = &gSmbiosInterface;
  while (!in.AtEnd()) {
    const std::uint8_t op = in.U8() % 10;
    const std::uint8_t failure = in.U8();
    const std::uint16_t handle = in.U16();
    const std::uint16_t argument = in.U16();
    Bytes payload = in.Sized();
    payload.reserve(payload.size() + 2);  // never a null record, even of no bytes

    const Bytes before = Buffer();
    // The fake pool fails every allocation once the budget is spent.
    sim::FaultPlan plan;
    if (failure & 0x80) {
      const unsigned budget = failure & 0x03;
      firmware.FailAllocationsAfter(budget);
      plan = sim::FaultPlan(std::vector<std::string>{"AllocatePool", "AllocatePages"}, budget + 1,
                            EFI_OUT_OF_RESOURCES, true);
    }
    const sim::ModelRecord record{payload, false};
    const auto size = static_cast<UINT16>(payload.size());
    EFI_STATUS status = EFI_SUCCESS;
    EFI_STATUS expected = EFI_SUCCESS;
    const char* name = "";
    switch (op) {
      case 0:
        name = "InsertWithHandle";
        expected = model.Insert(record, handle, plan);
        status = smbios->InsertWithHandle(handle, payload.data(), size);
        break;
      case 1:
        name = "InsertAutoHandle";
        expected = model.Insert(record, 0xFFFF, plan);
        status = smbios->InsertAutoHandle(payload.data(), size);
        break;
      case 2:
        name = "EraseByHandle";
        expected = model.EraseByHandle(handle, plan);
        status = smbios->EraseByHandle(handle);
        break;
      case 3:
        name = "Remove";
        expected = model.Remove(handle, plan);
        status = smbios->Remove(smbios, handle);
        break;
      case 4:
        name = "ReplaceByHandle";
        expected = model.ReplaceByHandle(handle, record, plan);
        status = smbios->ReplaceByHandle(handle, payload.data(), size);
        break;
      case 5: {
        name = "UpdateString";
        payload.insert(payload.end(), {0, 0});
        EFI_SMBIOS_HANDLE h = handle;
        UINTN number = argument % 257;
        expected = model.UpdateString(handle, number, TextOf(payload), plan);
        status =
            smbios->UpdateString(smbios, &h, &number, reinterpret_cast<CHAR8*>(payload.data()));
        break;
      }
      case 6: {
        name = "Add";
        // Add measures the record itself: the memory holds a closing NUL pair after Length.
        payload.insert(payload.end(), {0, 0});
        payload.resize(std::max<std::size_t>({payload.size(), std::size_t{payload[1]} + 2, 6}), 0);
        EFI_SMBIOS_HANDLE h = handle;
        std::uint16_t expectedHandle = h;
        const auto producer = reinterpret_cast<EFI_HANDLE>(std::uintptr_t{argument});
        expected = model.Add(producer, &expectedHandle, payload, false, plan);
        status = smbios->Add(smbios, producer, &h,
                             reinterpret_cast<EFI_SMBIOS_TABLE_HEADER*>(payload.data()));
        Check(h == expectedHandle, "Add's handle is not the model's");
        break;
      }
      case 7:
      case 8: {
        const bool byType = op == 8;
        name = byType ? "CopyOutByType" : "CopyOutByHandle";
        VOID* copy = nullptr;
        UINT16 copySize = 0;
        const auto type = static_cast<std::uint8_t>(handle);
        const auto n = static_cast<std::uint8_t>(argument);
        const sim::TableModel::Copy result =
            byType ? model.CopyOutByType(type, n, plan) : model.CopyOutByHandle(handle, plan);
        expected = result.status;
        status = byType ? smbios->CopyOutByType(type, n, &copy, &copySize)
                        : smbios->CopyOutByHandle(handle, &copy, &copySize);
        if (result.index) {
          const Bytes& structure = model.Structures()[*result.index];
          Check(copy != nullptr && copySize == structure.size() &&
                    std::memcmp(copy, structure.data(), copySize) == 0,
                "a copy is not the model's structure");
        } else {
          Check(copy == nullptr && copySize == 0, "a failed copy is not null with size 0");
        }
        if (copy != nullptr) IgnoreStatus(bs->FreePool(copy));
        break;
      }
      case 9: {
        name = "GetNext";
        EFI_SMBIOS_HANDLE h = handle;
        EFI_SMBIOS_TYPE type = static_cast<EFI_SMBIOS_TYPE>(argument);
        EFI_SMBIOS_TABLE_HEADER* found = nullptr;
        EFI_HANDLE producer = nullptr;
        const sim::TableModel::Found result =
            model.GetNext(h, (argument & 0x100) ? &type : nullptr);
        expected = result.status;
        status =
            smbios->GetNext(smbios, &h, (argument & 0x100) ? &type : nullptr, &found, &producer);
        Check(h == result.handle, "GetNext's handle is not the model's");
        Check(!result.index || (reinterpret_cast<std::uint8_t*>(found) ==
                                    gDriver.Core.Table.Base + model.OffsetOf(*result.index) &&
                                producer == result.producer),
              "GetNext's structure or producer is not the model's");
        break;
      }
    }
    firmware.FailAllocationsAfter(-1);
    fuzz::CheckStatus(name, status, expected);
    if (EFI_ERROR(status)) Check(Buffer() == before, "a failed operation changed the table");
    fuzz::CheckAgainstModel(model, std::string("after ") + name);
    CheckMemoryInvariants(smbios2, smbios3);
    Check(firmware.OutstandingBootBlocks() == 0, "a boot-services block leaked");
    // Without a 2.x entry point the table stays in the pool's buffers, above 4 GiB.
    if (!smbios2 && !(placement & 1)) {
      Check(reinterpret_cast<std::uintptr_t>(gDriver.Core.Table.Base) >= std::uint64_t{1} << 32,
            "the table moved below 4 GiB though no 2.x entry point names it");
    }
  }
  return 0;
}
