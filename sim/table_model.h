// A model of the driver's structure table that knows the right answer: what each operation of
// the interface record must return and leave behind (the table's bytes in table order, the
// buffer length, the end-of-table handle, the producer registry, the entry point), worked out
// from the rules the driver keeps and from none of the driver's code. The fuzz targets and the
// soak run the driver and the model side by side and compare them after every operation,
// successful or not (CompareWithModel).
//
//   sim::ImageModel image = sim::ReadTableImage(bytes.data(), bytes.size());
//   if (!image.acceptable) ...                        // start-up must refuse it
//   sim::TableModel model(image, fw.ImageHandle());   // what start-up leaves
//   sim::FaultPlan none;
//   EFI_STATUS expected = model.EraseByHandle(0x0005, none);
//   EXPECT_EQ(smbios->EraseByHandle(0x0005), expected);
//   EXPECT_TRUE(sim::CompareWithModel(model, sim::ReadDriverView()).empty());
//
// The rules, as this driver keeps them:
//   - An image is acceptable when it fits 16-bit byte counts, walks within its length to an
//     end-of-table structure (every structure's Length at least its header, its string-set
//     closed by two NULs inside the image), its structures before the end-of-table one hold
//     distinct handles below 0xFFFE, and a handle is left for the end-of-table structure: the
//     lowest handle no structure holds at or above the last structure's handle plus one (0 for
//     an image of the end-of-table structure alone), below 0xFFFE.
//   - An insertion under handle H (0xFFFF: automatic) lands before the first structure other
//     than the end-of-table one whose handle is higher (unsigned); an automatic one takes the
//     end-of-table handle. The end-of-table structure then takes the lowest handle no
//     structure held, at or above one more than the larger of its old handle and H; none below
//     0xFFFE refuses the insertion.
//   - A failed operation changes nothing. Outside the legacy region the buffer grows and
//     shrinks by exactly the bytes inserted or removed; in the legacy region it is a fixed
//     capacity.
//   - The registry: 200 slots in the order handles were first recorded; Add records, Remove
//     forgets, nothing else touches it.
//
// Firmware failures enter through a FaultPlan: the model asks it at every call the driver makes
// whose failure changes the outcome (UnLock of the table's area and of the F segment,
// AllocatePool, and AllocatePages for a table buffer the pool gave above 4 GiB while a 2.x
// entry point names the table), in the order the driver makes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "driver/platform/uefi_types.h"

namespace sim {

using ModelBytes = std::vector<std::uint8_t>;

// What start-up must make of a table image.
struct ImageModel {
  bool acceptable = false;
  std::string reason;  // why it is refused
  // The structures in table order, the end-of-table structure last with its sealed handle.
  std::vector<ModelBytes> structures;
  std::size_t length = 0;  // the image's bytes, spare bytes after the table included
  // The last structure's handle plus one is held, so sealing passes over held handles.
  bool sealPassesHeldHandles = false;
};
ImageModel ReadTableImage(const std::uint8_t* image, std::size_t length);

// The walk by the span rule: the structures from offset 0 through the first end-of-table
// structure, each its formatted area and string-set up to and including the first NUL pair
// from its Length on, all within `length` bytes. Nullopt when they do not walk to one there (a
// Length below 4, a header or a string-set running past the end), with why in *failure.
std::optional<std::vector<ModelBytes>> WalkStructures(const std::uint8_t* table, std::size_t length,
                                                      std::string* failure = nullptr);

// The firmware failure an operation meets: the nth call from now of the services named (calls
// of any of them counted together) fails with the status, and, sticky, every call after it too.
class FaultPlan {
 public:
  FaultPlan() = default;
  FaultPlan(std::string service, unsigned nth, EFI_STATUS status, bool sticky = false)
      : services_{std::move(service)}, nth_(nth), status_(status), sticky_(sticky) {}
  FaultPlan(std::vector<std::string> services, unsigned nth, EFI_STATUS status, bool sticky)
      : services_(std::move(services)), nth_(nth), status_(status), sticky_(sticky) {}
  // The driver makes its next call of the service: does it fail?
  bool Fails(const char* service);
  EFI_STATUS Status() const { return status_; }
  bool Any() const { return !services_.empty(); }

 private:
  std::vector<std::string> services_;
  unsigned nth_ = 0;
  EFI_STATUS status_ = EFI_SUCCESS;
  bool sticky_ = false;
  unsigned seen_ = 0;
};

// A caller's record as an insertion or replacement gets it: the Size bytes the caller vouches
// for, and whether they are a structure of the live table (then never written).
struct ModelRecord {
  ModelBytes bytes;
  bool inTable = false;
};

struct ProducerSlot {
  std::uint16_t handle;
  EFI_HANDLE producer;
  bool operator==(const ProducerSlot&) const = default;
};

class TableModel {
 public:
  static constexpr std::size_t kProducerSlots = 200;

  // What start-up leaves of an acceptable image: the sealed table in a buffer as long as the
  // image, every structure's handle recorded under the image handle (the first 200).
  TableModel(const ImageModel& image, EFI_HANDLE imageHandle);

  // ---- What the board publishes and where its pool lies (the model is told) ---------------
  // Which entry points the build publishes (the 2.x one alone unless told), and the version an
  // SMBIOS 3 one names.
  void SetEntryPoints(bool smbios2, bool smbios3) {
    smbios2_ = smbios2;
    smbios3_ = smbios3;
  }
  void SetSmbios3Version(std::uint8_t major, std::uint8_t minor, std::uint8_t docrev) {
    smbios3Version_ = {major, minor, docrev};
  }
  bool PublishesSmbios2() const { return smbios2_; }
  bool PublishesSmbios3() const { return smbios3_; }
  // The pool hands out memory above 4 GiB: a table buffer a 2.x entry point must name is then
  // taken from pages below 4 GiB after the pool's block is given back.
  void SetPoolAbove4GiB(bool above) { poolAbove4GiB_ = above; }

  // ---- Where the table lives (ready-to-boot decides; the model is told) -------------------
  // The Legacy Region2 interface is kept: edits in the legacy area and of an entry point in
  // the F segment are bracketed by UnLock and Lock (one for the segment, whichever entry point
  // lies there).
  void SetLegacyRegionKnown(bool known) { regionKnown_ = known; }
  void SetEntryPointInFSegment(bool inFSegment) { entryPointInFSegment_ = inFSegment; }
  // The table moved into an area of `capacity` bytes where it is edited in place (the legacy
  // area, whose capacity is the buffer length the table had).
  void MoveToLegacyArea(std::uint16_t capacity) {
    inLegacyRegion_ = true;
    bufferLength_ = capacity;
  }
  bool InLegacyRegion() const { return inLegacyRegion_; }

  // ---- Measures -----------------------------------------------------------------------------
  const std::vector<ModelBytes>& Structures() const { return structures_; }
  std::uint16_t BufferLength() const { return bufferLength_; }
  // The end-of-table structure's handle, which is HighestHandle.
  std::uint16_t EndHandle() const;
  std::size_t Used() const;     // bytes from the first structure through the end-of-table one
  std::size_t Largest() const;  // largest span before the end-of-table structure
  // The table's bytes, the structures back to back.
  const ModelBytes& Bytes() const;
  std::size_t OffsetOf(std::size_t index) const;
  // The structure holding the handle (the end-of-table one included).
  std::optional<std::size_t> Find(std::uint16_t handle) const;
  // The table's bytes from offset `at`, `count` of them (within Used()).
  ModelBytes BytesAt(std::size_t at, std::size_t count) const;
  // The 31 bytes of the SMBIOS 2.x entry point that describes the table at the address.
  ModelBytes EntryPoint(std::uint32_t tableAddress) const;
  // The 24 bytes of the SMBIOS 3 entry point that describes the table at the address.
  ModelBytes EntryPoint3(std::uint64_t tableAddress) const;

  // ---- The registry ---------------------------------------------------------------------------
  const std::vector<ProducerSlot>& Registry() const { return registry_; }
  EFI_HANDLE ProducerOf(std::uint16_t handle) const;

  // ---- The table edits, as the interface's operations reach them --------------------------
  // Each returns the status the driver must return and, on success, makes the edit; the
  // handle assigned is left in *assigned.
  EFI_STATUS Insert(const ModelRecord& record, std::uint16_t handle, FaultPlan& faults,
                    std::uint16_t* assigned = nullptr);
  EFI_STATUS Delete(std::size_t index, FaultPlan& faults);
  EFI_STATUS Replace(std::size_t index, const ModelRecord& record, FaultPlan& faults);

  // ---- The fifteen operations ---------------------------------------------------------------
  // Add measures its record: `memory` holds it from its first byte through as much of the
  // caller's memory as the measure may read (the closing NUL pair lies inside). *handle is the
  // caller's handle variable, in and out.
  EFI_STATUS Add(EFI_HANDLE producer, std::uint16_t* handle, const ModelBytes& memory, bool inTable,
                 FaultPlan& faults);
  // `text` is the string up to its NUL.
  EFI_STATUS UpdateString(std::uint16_t handle, std::uint64_t number, const std::string& text,
                          FaultPlan& faults);
  EFI_STATUS Remove(std::uint16_t handle, FaultPlan& faults);
  struct Found {
    EFI_STATUS status;
    std::uint16_t handle;              // what the caller's handle variable holds afterwards
    std::optional<std::size_t> index;  // the structure returned
    EFI_HANDLE producer;               // its producer (when it has a result)
  };
  Found GetNext(std::uint16_t handle, const std::uint8_t* type) const;
  std::uint16_t FindFreeHandle() const;
  EFI_STATUS EraseByHandle(std::uint16_t handle, FaultPlan& faults);
  EFI_STATUS ReplaceByHandle(std::uint16_t handle, const ModelRecord& record, FaultPlan& faults);
  struct Copy {
    EFI_STATUS status;
    std::optional<std::size_t> index;  // the structure copied
  };
  Copy CopyOutByHandle(std::uint16_t handle, FaultPlan& faults) const;
  Copy CopyOutByType(std::uint8_t type, std::uint8_t n, FaultPlan& faults) const;

  // Ready-to-boot's language structure (a record of exactly its span): the first type-13
  // structure replaced under its handle, or the record inserted with an automatic handle;
  // the registry untouched. The status of the edit.
  EFI_STATUS PutLanguageStructure(const ModelBytes& structure, FaultPlan& faults);

 private:
  // Opens the bracket every edit runs in: the UnLocks of the legacy area and of the F segment.
  bool BracketOpens(FaultPlan& faults, EFI_STATUS* status) const;
  // A new table buffer (outside the legacy region): does its allocation fail?
  bool TableBufferFails(FaultPlan& faults) const;
  EFI_STATUS CheckRecord(const ModelRecord& record) const;
  std::optional<std::uint16_t> RaisedHandle(std::uint16_t inserted) const;
  std::size_t Landing(std::uint16_t handle, std::optional<std::size_t> skip) const;
  void Hold(std::uint16_t handle, bool held);
  bool Held(std::uint16_t handle) const { return held_[handle]; }
  void RaiseEnd(std::uint16_t raised);
  void Record(std::uint16_t handle, EFI_HANDLE producer);
  void Forget(std::uint16_t handle);

  void Changed() { measured_ = false; }
  void Measure() const;

  std::vector<ModelBytes> structures_;  // table order, the end-of-table structure last
  // Measured from structures_ when first asked for after a change.
  mutable bool measured_ = false;
  mutable ModelBytes bytes_;
  mutable std::size_t largest_ = 0;
  std::vector<bool> held_;  // 65536 entries: a structure holds the handle
  std::uint16_t bufferLength_ = 0;
  bool inLegacyRegion_ = false;
  bool regionKnown_ = false;
  bool entryPointInFSegment_ = false;
  bool smbios2_ = true;
  bool smbios3_ = false;
  std::vector<std::uint8_t> smbios3Version_ = {3, 0, 0};
  bool poolAbove4GiB_ = false;
  std::vector<ProducerSlot> registry_;
};

// The model's measures of one structure's bytes.
std::uint16_t ModelHandle(const ModelBytes& structure);
std::size_t ModelStringCount(const ModelBytes& structure);

// What the comparison reads of the driver (sim::DriverView, sim/invariants.h).
struct DriverView;

// Every difference between the driver's state and the model's: the table's bytes, the buffer
// length, HighestHandle, where the table lives, the registry, and the bytes of each entry point
// the build publishes (and that no other is in use). Empty when they agree.
std::vector<std::string> CompareWithModel(const TableModel& model, const DriverView& view);

}  // namespace sim
