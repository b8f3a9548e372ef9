// Which producer added each structure: 200 fixed slots of {Handle, Producer}, occupied slots an
// unbroken run from slot 0, in the order their handles were first recorded.
#pragma once

#include "driver/platform/uefi_types.h"

// Empties every slot, then records every structure of the live table under the producer.
void SeedProducers(EFI_HANDLE producer);
// Sets the handle's producer, taking the first empty slot for a new handle; silent when full.
void RecordProducer(UINT16 handle, EFI_HANDLE producer);
// Removes the handle's slot and closes the gap.
void ForgetProducer(UINT16 handle);
// The handle's producer, or null when it has no slot.
void LookupProducer(UINT16 handle, EFI_HANDLE* producer);
