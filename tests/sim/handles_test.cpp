// The handle database through the boot services, and the parties' protocols on their handles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim/firmware.h"
#include "tests/sim/sim_test_helpers.h"

namespace {

using simtest::kProtocolX;
using simtest::kProtocolY;
using ::testing::ElementsAre;

class HandlesTest : public ::testing::Test {
 protected:
  // The handle is taken by value, so the service stores a newly created handle in this local copy
  // and the return value is the only way the caller gets it. Null asks for a new handle, while an
  // existing one gains a further protocol.
  EFI_HANDLE Install(EFI_HANDLE handle, const EFI_GUID& guid, void* interface) {
    EXPECT_EQ(bs->InstallProtocolInterface(&handle, const_cast<EFI_GUID*>(&guid),
                                           EFI_NATIVE_INTERFACE, interface),
              EFI_SUCCESS);
    return handle;
  }

  sim::Firmware fw;
  // Initialised from fw, so it has to stay declared after it: members are initialised in
  // declaration order.
  EFI_BOOT_SERVICES* bs = fw.SystemTable()->BootServices;
  // Only the addresses matter, as interface pointers that can be told apart. The last element is
  // never installed, which leaves its address free to stand for a pointer that is not a handle.
  int interfaces[4] = {};
};

TEST_F(HandlesTest, LocateHandleBufferHandsOutAPoolBufferInInstallationOrder) {
  EFI_HANDLE second = Install(nullptr, kProtocolX, &interfaces[1]);
  // The protocol goes onto the image's own handle between two new ones, so the expected order
  // follows the installation of the protocol across both kinds of handle.
  Install(fw.ImageHandle(), kProtocolX, &interfaces[0]);
  EFI_HANDLE third = Install(nullptr, kProtocolX, &interfaces[2]);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(second, third);
  // The block's callIndex is used below as an index into the trace, so this also shows that the
  // two still agree after a clear.
  fw.ClearTrace();

  UINTN count = 0;
  EFI_HANDLE* buffer = nullptr;
  ASSERT_EQ(bs->LocateHandleBuffer(ByProtocol, const_cast<EFI_GUID*>(&kProtocolX), nullptr, &count,
                                   &buffer),
            EFI_SUCCESS);
  ASSERT_EQ(count, 3u);
  EXPECT_THAT(std::vector<EFI_HANDLE>(buffer, buffer + count),
              ElementsAre(second, fw.ImageHandle(), third));

  // The buffer belongs to the caller and is the one block outstanding. It is sized for exactly the
  // handles found, 3 * 8 = 24 bytes when a handle takes 8.
  std::vector<sim::PoolBlock> blocks = fw.OutstandingBlocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].address, reinterpret_cast<std::uintptr_t>(buffer));
  EXPECT_EQ(blocks[0].size, 3 * sizeof(EFI_HANDLE));
  EXPECT_EQ(blocks[0].type, EfiBootServicesData);
  EXPECT_EQ(blocks[0].origin, "LocateHandleBuffer");
  EXPECT_EQ(fw.Trace().at(blocks[0].callIndex).service, "LocateHandleBuffer");

  ASSERT_EQ(bs->FreePool(buffer), EFI_SUCCESS);
  EXPECT_TRUE(fw.OutstandingBlocks().empty());

  // No handle carries the protocol: an error and no buffer.
  count = 7;
  EXPECT_EQ(bs->LocateHandleBuffer(ByProtocol, const_cast<EFI_GUID*>(&kProtocolY), nullptr, &count,
                                   &buffer),
            EFI_NOT_FOUND);
  EXPECT_TRUE(fw.OutstandingBlocks().empty());
  // A search by protocol needs the GUID, and the next call shows that it also needs somewhere to
  // store the count.
  EXPECT_EQ(bs->LocateHandleBuffer(ByProtocol, nullptr, nullptr, &count, &buffer),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->LocateHandleBuffer(ByProtocol, const_cast<EFI_GUID*>(&kProtocolX), nullptr, nullptr,
                                   &buffer),
            EFI_INVALID_PARAMETER);
}

TEST_F(HandlesTest, InstallRefusesBadArgumentsAndDuplicates) {
  EFI_HANDLE handle = Install(nullptr, kProtocolX, &interfaces[0]);
  EFI_HANDLE stranger = &interfaces[3];
  struct Case {
    const char* name;
    EFI_HANDLE* handle;
    const EFI_GUID* protocol;
    EFI_INTERFACE_TYPE type;
  };
  // Each row spoils one argument and keeps the others valid, so a refusal can have only one cause.
  // The rows not about duplicates or a null GUID use kProtocolY, which the handle does not carry
  // yet.
  const Case cases[] = {
      {"null handle address", nullptr, &kProtocolY, EFI_NATIVE_INTERFACE},
      {"null protocol", &handle, nullptr, EFI_NATIVE_INTERFACE},
      {"not a handle", &stranger, &kProtocolY, EFI_NATIVE_INTERFACE},
      {"same protocol twice", &handle, &kProtocolX, EFI_NATIVE_INTERFACE},
      {"not a native interface", &handle, &kProtocolY, static_cast<EFI_INTERFACE_TYPE>(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bs->InstallProtocolInterface(c.handle, const_cast<EFI_GUID*>(c.protocol), c.type,
                                           &interfaces[1]),
              EFI_INVALID_PARAMETER);
  }
  // Every refused call offered &interfaces[1]. Finding &interfaces[0] shows that the duplicate did
  // not replace the first interface, and the next check that no refused call left kProtocolY
  // behind.
  EXPECT_EQ(fw.FindProtocol(handle, kProtocolX), &interfaces[0]);
  EXPECT_EQ(fw.FindProtocol(handle, kProtocolY), nullptr);
}

TEST_F(HandlesTest, HandleProtocolAndLocateProtocolGiveNullOnFailure) {
  EFI_HANDLE first = Install(nullptr, kProtocolX, &interfaces[0]);
  Install(nullptr, kProtocolX, &interfaces[1]);

  // Preset to a non-null address before each call, so a null afterwards proves that the service
  // wrote it.
  void* found = &fw;
  EXPECT_EQ(bs->HandleProtocol(first, const_cast<EFI_GUID*>(&kProtocolX), &found), EFI_SUCCESS);
  EXPECT_EQ(found, &interfaces[0]);
  found = &fw;
  // A real handle without the protocol is unsupported, whereas a pointer that is no handle, as in
  // the next case, is an invalid parameter.
  EXPECT_EQ(bs->HandleProtocol(first, const_cast<EFI_GUID*>(&kProtocolY), &found), EFI_UNSUPPORTED);
  EXPECT_EQ(found, nullptr);
  found = &fw;
  EXPECT_EQ(bs->HandleProtocol(&interfaces[3], const_cast<EFI_GUID*>(&kProtocolX), &found),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(found, nullptr);

  found = &fw;
  EXPECT_EQ(bs->LocateProtocol(const_cast<EFI_GUID*>(&kProtocolX), nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &interfaces[0]) << "the first instance installed";
  found = &fw;
  EXPECT_EQ(bs->LocateProtocol(const_cast<EFI_GUID*>(&kProtocolY), nullptr, &found), EFI_NOT_FOUND);
  EXPECT_EQ(found, nullptr);
}

}  // namespace
