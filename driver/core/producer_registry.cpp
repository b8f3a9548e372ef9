// The producer registry: which producer added each structure, for GetNext to report.
//
// gDriver.Core.Registry, 200 fixed slots (no allocation):
//
//   slot    offset  size  field     content
//   0..199  0x00    2     Handle    structure handle; 0xFFFF marks an empty slot
//           0x08    8     Producer  the producer's EFI_HANDLE (null in an empty slot, and for
//                                   a null producer given to Add)
//
// Invariants:
//   1. The occupied slots form an unbroken run from slot 0; every slot after it is empty.
//   2. A handle has at most one slot.
//   3. Slots are in the order their handles were first recorded, not in handle order.
//   4. When all 200 slots are taken, a new handle is silently not recorded.
//   5. An empty slot is always {0xFFFF, null}: 0xFFFF is the empty key, never recorded.
#include "driver/core/producer_registry.h"

#include "driver/core/driver_state.h"
#include "driver/core/structure_table.h"

namespace {

ProducerEntry* Slots() {
  return gDriver.Core.Registry;
}

void EmptySlot(ProducerEntry& slot) {
  slot.Handle = kEmptyProducerHandle;
  slot.Producer = nullptr;
}

// The slot of the handle within the occupied run, or kProducerSlots when it has none.
UINTN FindOccupiedSlot(UINT16 handle) {
  ProducerEntry* slots = Slots();
  for (UINTN i = 0; i < kProducerSlots && slots[i].Handle != kEmptyProducerHandle; ++i) {
    if (slots[i].Handle == handle) return i;
  }
  return kProducerSlots;
}

}  // namespace

void SeedProducers(EFI_HANDLE producer) {
  ProducerEntry* slots = Slots();
  for (UINTN i = 0; i < kProducerSlots; ++i)
    EmptySlot(slots[i]);
  // Table order, the end-of-table structure last; beyond 200 structures nothing is recorded.
  for (const UINT8* s = gDriver.Core.Table.Base;; s += StructureSpan(s)) {
    RecordProducer(HandleOf(s), producer);
    if (IsEndOfTable(s)) return;
  }
}

void RecordProducer(UINT16 handle, EFI_HANDLE producer) {
  // A slot keyed 0xFFFF would read as empty and could never be looked up; storing the producer
  // there would only leave a stray value behind in an empty slot.
  if (handle == kEmptyProducerHandle) return;
  ProducerEntry* slots = Slots();
  for (UINTN i = 0; i < kProducerSlots; ++i) {
    if (slots[i].Handle == handle || slots[i].Handle == kEmptyProducerHandle) {
      slots[i].Handle = handle;
      slots[i].Producer = producer;
      return;
    }
  }
}

void ForgetProducer(UINT16 handle) {
  UINTN d = FindOccupiedSlot(handle);
  if (d == kProducerSlots) return;
  ProducerEntry* slots = Slots();
  for (UINTN i = d; i + 1 < kProducerSlots; ++i)
    slots[i] = slots[i + 1];
  EmptySlot(slots[kProducerSlots - 1]);
}

void LookupProducer(UINT16 handle, EFI_HANDLE* producer) {
  UINTN slot = FindOccupiedSlot(handle);
  *producer = slot == kProducerSlots ? nullptr : Slots()[slot].Producer;
}
