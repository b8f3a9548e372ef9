// The PI HOB list handed over from the pre-DXE phase, reached through the configuration table
// entry HOB_LIST_GUID. Layout, every HOB 8-byte aligned:
//
//   HOB                       type    length  content
//   handoff (PHIT)            0x0001  0x38    Version 9, BootMode 0, memory bounds 0,
//                                             EfiEndOfHobList = address of the end HOB
//   added HOBs, in order      ...     ...     AddGuidHob: name GUID, data, zero padding
//   end of list               0xFFFF  0x08
//
// The list is rebuilt in new memory whenever a HOB is added, and the configuration table entry
// follows it.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "driver/platform/hob.h"
#include "sim/firmware_impl.h"

namespace sim::internal {

namespace {

constexpr std::uint16_t kHandoffHobLength = 0x38;
constexpr std::size_t kHandoffVersionOffset = 0x08;
constexpr std::size_t kHandoffEndOfHobListOffset = 0x30;
constexpr std::uint32_t kHandoffTableVersion = 0x0009;

Bytes HobHeader(std::uint16_t type, std::uint16_t length) {
  Bytes hob(length, 0);
  std::memcpy(hob.data() + kHobTypeOffset, &type, sizeof type);
  std::memcpy(hob.data() + kHobLengthOffset, &length, sizeof length);
  return hob;
}

}  // namespace

HobList::HobList() {
  Rebuild();
}

void HobList::AddGuidHob(const EFI_GUID& name, const Bytes& data) {
  const std::size_t length = kGuidHobDataOffset + (data.size() + 7) / 8 * 8;
  if (length > 0xFFFF) {
    throw std::invalid_argument("AddGuidHob: " + std::to_string(data.size()) +
                                " data bytes do not fit a HOB's 16-bit HobLength");
  }
  Bytes hob = HobHeader(EFI_HOB_TYPE_GUID_EXTENSION, static_cast<std::uint16_t>(length));
  std::memcpy(hob.data() + kGuidHobNameOffset, &name, sizeof name);
  std::copy(data.begin(), data.end(), hob.begin() + kGuidHobDataOffset);
  hobs_.push_back(std::move(hob));
  Rebuild();
}

void HobList::AddRaw(const Bytes& hob) {
  hobs_.push_back(hob);
  Rebuild();
}

void HobList::Rebuild() {
  Bytes list = HobHeader(EFI_HOB_TYPE_HANDOFF, kHandoffHobLength);
  std::memcpy(list.data() + kHandoffVersionOffset, &kHandoffTableVersion,
              sizeof kHandoffTableVersion);
  for (const Bytes& hob : hobs_)
    list.insert(list.end(), hob.begin(), hob.end());
  const std::size_t endOffset = list.size();
  const Bytes end = HobHeader(EFI_HOB_TYPE_END_OF_HOB_LIST, kHobHeaderSize);
  list.insert(list.end(), end.begin(), end.end());

  image_.assign((list.size() + 7) / 8, 0);
  auto* base = reinterpret_cast<std::uint8_t*>(image_.data());
  std::memcpy(base, list.data(), list.size());
  const std::uint64_t endAddress = reinterpret_cast<std::uintptr_t>(base) + endOffset;
  std::memcpy(base + kHandoffEndOfHobListOffset, &endAddress, sizeof endAddress);
}

}  // namespace sim::internal

namespace sim {

void Firmware::Impl::PublishHobList() {
  if (options.hobList) config.Install(kHobListGuid, const_cast<std::uint8_t*>(hobs.Data()));
}

void Firmware::AddGuidHob(const EFI_GUID& name, const Bytes& data) {
  impl_->hobs.AddGuidHob(name, data);
  impl_->PublishHobList();
}

void Firmware::AddRawHob(const Bytes& hob) {
  impl_->hobs.AddRaw(hob);
  impl_->PublishHobList();
}

const std::uint8_t* Firmware::HobList() const {
  return impl_->hobs.Data();
}

}  // namespace sim
