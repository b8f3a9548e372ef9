// What a Firmware hands the driver when it is made: the system table and its service tables,
// and each party's protocol on a handle of its own.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <stdexcept>

#include "driver/lifecycle/lifecycle.h"
#include "sim/firmware.h"

namespace {

// Every member after the header, as raw addresses.
template <typename Table>
std::vector<const void*> Slots(const Table& table) {
  // Works for a table that holds nothing but pointer-sized members after its header; the count
  // comes from the size of the type.
  std::vector<const void*> slots((sizeof(Table) - sizeof(EFI_TABLE_HEADER)) / sizeof(void*));
  // Copying the bytes gives function pointers as plain addresses without a cast for each member's
  // type.
  std::memcpy(slots.data(),
              reinterpret_cast<const std::uint8_t*>(&table) + sizeof(EFI_TABLE_HEADER),
              slots.size() * sizeof(void*));
  return slots;
}

TEST(FirmwareTest, EveryServiceSlotHasAFunctionOfItsOwn) {
  sim::Firmware fw;
  EFI_SYSTEM_TABLE* st = fw.SystemTable();
  EXPECT_EQ(st->Hdr.Signature, kEfiSystemTableSignature);
  EXPECT_EQ(st->BootServices->Hdr.Signature, kEfiBootServicesSignature);
  EXPECT_EQ(st->RuntimeServices->Hdr.Signature, kEfiRuntimeServicesSignature);
  EXPECT_NE(fw.ImageHandle(), nullptr);

  std::vector<const void*> slots = Slots(*st->BootServices);
  const std::vector<const void*> runtime = Slots(*st->RuntimeServices);
  slots.insert(slots.end(), runtime.begin(), runtime.end());
  // The counts for the boot services and the runtime services, added up to 58.
  EXPECT_EQ(slots.size(), 44u + 14u);
  const std::set<const void*> distinct(slots.begin(), slots.end());
  // The set drops repeated addresses, so a shared slot makes it smaller. A single null slot would
  // still count as distinct, which is why the next check looks for null by itself.
  EXPECT_EQ(distinct.size(), slots.size()) << "a slot is shared or empty";
  EXPECT_EQ(distinct.count(nullptr), 0u);
}

TEST(PartyHandlesTest, EachPartyProtocolHasAHandleOfItsOwn) {
  const EFI_GUID* const parties[] = {&kLegacyRegion2ProtocolGuid, &kLegacyBiosProtocolGuid,
                                     &kLegacyImageProtocolGuid, &kBoardInfoProtocolGuid};
  {
    // The inner block destroys this Firmware before the next one is made.
    sim::Firmware fw;
    // Starts with the image handle, so a party placed on the driver's own handle fails the
    // insertion below, as do two parties on one handle.
    std::set<EFI_HANDLE> handles{fw.ImageHandle()};
    for (const EFI_GUID* guid : parties) {
      SCOPED_TRACE(sim::GuidName(*guid));
      ASSERT_EQ(fw.HandlesWith(*guid).size(), 1u);
      EXPECT_TRUE(handles.insert(fw.HandlesWith(*guid)[0]).second);
    }
    EXPECT_EQ(fw.FindProtocol(fw.HandlesWith(kLegacyBiosProtocolGuid)[0], kLegacyBiosProtocolGuid),
              fw.LegacyBiosInterface());
  }
  sim::FirmwareOptions none;
  // Turns off all four parties; each must then leave no handle behind.
  none.legacyRegion = none.legacyBios = none.legacyImage = none.boardInfo = false;
  sim::Firmware fw(none);
  for (const EFI_GUID* guid : parties)
    EXPECT_TRUE(fw.HandlesWith(*guid).empty());
  EXPECT_EQ(fw.LegacyBiosInterface(), nullptr);
  EXPECT_NE(fw.Csm().FSegmentBlockAddress(), 0u) << "the legacy BIOS image is there all the same";
}

// A board driver dispatched after the SMBIOS driver: its record can be set up from the start,
// and its protocol appears, on a handle of its own, only when it is dispatched, once.
TEST(PartyHandlesTest, ABoardDriverDispatchedLateInstallsItsProtocolThen) {
  sim::FirmwareOptions late;
  late.boardInfoAfterDriver = true;
  sim::Firmware fw(late);
  fw.BoardInfo().Record().SlotCount = 3;
  EXPECT_TRUE(fw.HandlesWith(kBoardInfoProtocolGuid).empty());
  fw.DispatchLateBoardDriver();
  fw.DispatchLateBoardDriver();
  const std::vector<EFI_HANDLE> handles = fw.HandlesWith(kBoardInfoProtocolGuid);
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_EQ(fw.FindProtocol(handles[0], kBoardInfoProtocolGuid), &fw.BoardInfo().Record());
  EXPECT_TRUE(fw.Trace().empty()) << "the board driver's installation is not the driver's call";
}

TEST(FirmwareTest, ARefusedConfigurationLeavesNothingBehind) {
  sim::FirmwareOptions misplaced;
  // 0xFE008 leaves a remainder of 8 when divided by 16.
  misplaced.compatibilityTableAddress = 0xFE008;  // not 16-byte aligned
  // A constructor that throws gets no destructor call, so whatever it had taken must be released
  // on the way out. Making a second Firmware shows that it was.
  EXPECT_THROW(sim::Firmware{misplaced}, std::invalid_argument);
  sim::Firmware fw;  // the legacy region and the arena are free again
  EXPECT_TRUE(fw.IsLocked(0xF0000));
}

}  // namespace

// The linked driver runs with the settings the firmware is given, from the moment its entry
// point is called; a reset puts the build's back.
TEST(DriverSettingsOfTheLinkedDriver, LoadDriverGivesTheFirmwareOptionsSettings) {
  sim::FirmwareOptions options;
  options.driverSettings.EntryPoints = kEntryPointsSmbios2And3;
  options.driverSettings.DecodeDdr4Ddr5 = 1;
  sim::Firmware fw(options);
  fw.LoadDriver();  // no volume: start-up gives up, the settings stay
  EXPECT_EQ(Settings(), options.driverSettings);
  ResetDriver();
  EXPECT_EQ(Settings(), BuildDriverSettings());
  EXPECT_EQ(BuildDriverSettings().EntryPoints, kEntryPointsSmbios2);
  EXPECT_EQ(BuildDriverSettings().DecodeDdr4Ddr5, 0);
}
