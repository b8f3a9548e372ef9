// The board-specific driver's BoardInfoProtocol: the record, the traced hooks and ReadSpdByte.
#include <gtest/gtest.h>

#include "sim/firmware.h"
#include "tests/sim/sim_test_helpers.h"

namespace {

// Tests the board record as the driver meets it: the fixture looks up the installed protocol, and
// the calls go through the record's function pointers. The other side is set up through sim::Board
// and sim::Firmware, which supply hook actions, SPD images and injected failures. After a call,
// its status and the newest trace entry are compared. Each test gets a new firmware, so traces and
// call counts start over.
constexpr EFI_STATUS kTimeout = EfiError(18);  // EFI_TIMEOUT

class BoardTest : public testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests can use record_
  // without checking it.
  void SetUp() override { ASSERT_NE(record_, nullptr); }

  sim::Firmware firmware_;
  // Initialised from firmware_, which must therefore stay declared above it.
  BoardInfoProtocol* record_ =
      simtest::InstalledInterface<BoardInfoProtocol>(firmware_, kBoardInfoProtocolGuid);
};

TEST_F(BoardTest, InstalledRecordIsTheBoardsAndStartsWithNothingToUpdate) {
  // The same object, not a copy: what a test changes through BoardInfo() is what the driver sees.
  EXPECT_EQ(record_, &firmware_.BoardInfo().Record());
  EXPECT_EQ(record_->OnboardDeviceUpdate, 0);
  EXPECT_EQ(record_->OnboardExtUpdate, 0);
  EXPECT_EQ(record_->SlotCount, 0);
  EXPECT_EQ(record_->OnboardDeviceCount, 0);
  EXPECT_EQ(record_->MemoryArrayCount, 0);
  EXPECT_EQ(record_->OnboardExtCount, 0);
  for (UINT8 devices : record_->DevicesPerArray)
    EXPECT_EQ(devices, 0);
  EXPECT_NE(record_->ReadSpdByte, nullptr);
}

TEST_F(BoardTest, HooksAreTracedRunTheirActionAndTakeFaults) {
  // Pairs each hook's member with the name used for its action, its trace entry, its call count
  // and its faults.
  const std::pair<BOARD_INFO_HOOK BoardInfoProtocol::*, const char*> hooks[] = {
      {&BoardInfoProtocol::StartHookA, "StartHookA"},
      {&BoardInfoProtocol::StartHookB, "StartHookB"},
      {&BoardInfoProtocol::StartHookC, "StartHookC"},
      {&BoardInfoProtocol::BeforeMemoryHook, "BeforeMemoryHook"},
      {&BoardInfoProtocol::AfterMemoryHook, "AfterMemoryHook"},
      {&BoardInfoProtocol::ReadyToBootHook, "ReadyToBootHook"},
  };
  for (const auto& [member, name] : hooks) {
    SCOPED_TRACE(name);
    std::string tracedWhenRun;
    // The action looks at the trace while it runs. It refers to a string local to this iteration,
    // so a hook must not be called after its own iteration.
    firmware_.BoardInfo().SetHookAction(name,
                                        [&] { tracedWhenRun = firmware_.Trace().back().service; });
    ASSERT_NE(record_->*member, nullptr);
    EXPECT_EQ((record_->*member)(), EFI_SUCCESS);
    EXPECT_EQ(tracedWhenRun, name);  // the action runs after the hook is traced
    EXPECT_EQ(firmware_.Trace().back().service, name);
    EXPECT_EQ(firmware_.CallCount(name), 1u);

    tracedWhenRun.clear();
    // Counting starts when the fault is set: the hook has already run once, and 1 still means the
    // next call.
    firmware_.FailNthCall(name, 1, EFI_DEVICE_ERROR);
    EXPECT_EQ((record_->*member)(), EFI_DEVICE_ERROR);
    EXPECT_TRUE(tracedWhenRun.empty());  // a failed call does nothing
    EXPECT_EQ(firmware_.Trace().back().status, EFI_DEVICE_ERROR);
  }
  EXPECT_THROW(firmware_.BoardInfo().SetHookAction("StartHookD", [] {}), std::invalid_argument);
}

TEST_F(BoardTest, ReadSpdByteServesEachModuleAndFailsAsConfigured) {
  sim::Board& board = firmware_.BoardInfo();
  board.SetSpd(0xA0, {0x92, 0x10, 0x0B, 0x02});
  board.SetSpd(0xA2, {0x80, 0x08, 0x08});
  // A DDR5 module's 1024 bytes: every offset is one address space (page selection of the SPD
  // device is the board driver's business).
  sim::Bytes ddr5(1024);
  for (std::size_t i = 0; i < ddr5.size(); ++i)
    ddr5[i] = static_cast<UINT8>(i ^ (i >> 8));
  board.SetSpd(0xA6, ddr5);
  board.FailSpdRead(0xA0, 2, kTimeout);
  board.FailSpdRead(0xA2, std::nullopt, EFI_DEVICE_ERROR);
  struct Case {
    UINT64 address, offset;
    EFI_STATUS status;
    UINT8 byte;  // on success; 0x5A (untouched) otherwise
  };
  const Case cases[] = {
      {0xA0, 0, EFI_SUCCESS, 0x92},      {0xA0, 3, EFI_SUCCESS, 0x02},
      {0xA0, 2, kTimeout, 0x5A},          // that offset only
      {0xA0, 4, EFI_DEVICE_ERROR, 0x5A},  // past the image
      {0xA2, 0, EFI_DEVICE_ERROR, 0x5A},  // every offset of the module
      {0xA4, 0, EFI_DEVICE_ERROR, 0x5A},  // no module at the address
      {0xA6, 0x141, EFI_SUCCESS, 0x40},   // DDR4's maker code, in the second 256 bytes
      {0xA6, 0x201, EFI_SUCCESS, 0x03},   // DDR5's, in the third
      {0xA6, 0x3FF, EFI_SUCCESS, 0xFC},  {0xA6, 0x400, EFI_DEVICE_ERROR, 0x5A},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address * 0x100 + c.offset);
    UINT8 byte = 0x5A;
    EXPECT_EQ(record_->ReadSpdByte(c.address, c.offset, &byte), c.status);
    EXPECT_EQ(byte, c.byte);
    EXPECT_EQ(firmware_.Trace().back().service, "ReadSpdByte");
    EXPECT_EQ(firmware_.Trace().back().status, c.status);
  }
  UINT8 byte = 0;
  record_->ReadSpdByte(0xA0, 1, &byte);
  const sim::TraceEntry& entry = firmware_.Trace().back();
  EXPECT_NE(entry.detail.find("0xA0"), std::string::npos) << entry.detail;
  EXPECT_NE(entry.detail.find("0x10"), std::string::npos) << entry.detail;

  // Clearing the failure serves the byte again.
  board.FailSpdRead(0xA0, 2, EFI_SUCCESS);
  EXPECT_EQ(record_->ReadSpdByte(0xA0, 2, &byte), EFI_SUCCESS);
  EXPECT_EQ(byte, 0x0B);
}

}  // namespace
