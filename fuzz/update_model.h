// A model of the dynamic update pass, written from its rules rather than from the driver: the
// slot, onboard-device, memory and extended onboard-device updates, with the two memory hooks
// between them, each step's firmware calls in order (CallModel), and the bytes each step must
// write into the table.
//
// The rules, as the model applies them:
//   - Each step reads its variable of PlatformDataVariableGuid into a boot-services buffer of
//     the size the step reads ("SLOTS DATA" 6, "ONBOARD DEV DATA" 3, "ONBOARD DEV EXTENDED
//     DATA" 6, "MEMORY DATA" 218 per memory array): AllocatePool, GetVariable, FreePool. A
//     buffer that cannot be had skips the step; a stored value longer than the buffer, or any
//     read error, applies nothing; an absent variable applies nothing; only the bytes the read
//     returned are applied.
//   - A field is written only when it lies wholly inside the structure's Length.
//   - Slots: entry i (i < SlotCount, at most 3) goes to the i-th type-9 structure: Current Usage
//     (0x07) from byte i, Bus Number (0x0F) from byte i + 3.
//   - Onboard devices: the first type-10 structure only; device i (i < OnboardDeviceCount, one
//     of its (Length - 4) / 2 entries): the Device Type byte at 4 + 2i becomes (old AND 0x7F)
//     OR byte i.
//   - Extended onboard devices: entry i (at most 3) to the i-th type-41 structure: Device Type
//     (0x05) merged as above from byte i, Bus Number (0x09) from byte i + 3.
//   - Memory: one cursor through the table; for each array i (i < MemoryArrayCount, whole
//     218-byte records only) its next type 16, then its next type 19, then one type 17 per
//     socket j < DevicesPerArray[i] (sockets from the fifth on have no record fields and are
//     passed over, but each socket consumes one SPD HOB record). The modules' SPD bytes come
//     from the SPD HOB's 63-byte records when the HOB exists (a record the HOB does not hold
//     whole gives no decoding), otherwise from ReadSpdByte. The memory generations decoded are
//     listed in the update model's generation table: DDR2 and DDR3, and DDR4 and DDR5 when the
//     driver is built to decode them. No SPD HOB record holds a DDR4 or DDR5 module's bytes: a
//     record that names one sends the update to the module through ReadSpdByte, as without a
//     HOB. Such a module's Memory Device also gets Memory Technology (DRAM) and the Module
//     Manufacturer ID where its Length reaches them.
//   - Module strings: the 3rd, 4th and 6th strings of the type-17 structure are overwritten in
//     place by the manufacturer name (from the JEP106 vendor table, which knows today's makers
//     too in a driver built to decode DDR4 and DDR5), the serial number in hex and the part
//     number (18 characters, 20 for DDR4, 30 for DDR5); characters
//     outside 0x20-0x7E become blanks, the rest of a string up to its NUL becomes blanks, and a
//     text longer than its string keeps what fitted. A string the structure does not hold takes
//     nothing.
#pragma once

#include "fuzz/platform_model.h"

namespace fuzz::model {

// Runs the pass's steps (not the start hooks) on the table, with `board` the record the driver
// holds.
void ModelUpdateSteps(const PlatformModel& platform, CallModel& calls, TableState& table);

}  // namespace fuzz::model
