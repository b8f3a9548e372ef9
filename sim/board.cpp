// The board-specific driver's BoardInfoProtocol: a record of counts and gates (zero until a
// test sets them), six traced hooks and an SPD byte reader over per-address SPD images.
//
// The hooks and the reader take no interface pointer, so they reach the live board through one
// static pointer (one Firmware at a time).
//
// ReadSpdByte(address, offset, &byte), in this order of checks:
//   an injected fault of "ReadSpdByte"            -> that status, nothing read
//   no module at the address                      -> EFI_DEVICE_ERROR
//   a FailSpdRead of the offset or of the module  -> that status; a non-error status still reads
//   offset past the SPD image                     -> EFI_DEVICE_ERROR
//   otherwise                                     -> EFI_SUCCESS and the byte
#include <map>
#include <stdexcept>

#include "sim/firmware_internal.h"
#include "sim/service_boundary.h"

namespace sim::internal {
namespace {

constexpr const char* kHookNames[] = {"StartHookA",       "StartHookB",      "StartHookC",
                                      "BeforeMemoryHook", "AfterMemoryHook", "ReadyToBootHook"};

class BoardModel;
BoardModel* gLiveBoard = nullptr;

BoardModel& Live(const char* member) {
  if (gLiveBoard == nullptr) {
    ReportMisuse(std::string("BoardInfoProtocol.") + member + " called with no live board");
  }
  return *gLiveBoard;
}

template <const char* kName>
EFI_STATUS Hook();
EFI_STATUS ReadSpdByte(UINT64 SmbusAddress, UINT64 SpdOffset, UINT8* Byte);

constexpr char kStartHookA[] = "StartHookA";
constexpr char kStartHookB[] = "StartHookB";
constexpr char kStartHookC[] = "StartHookC";
constexpr char kBeforeMemoryHook[] = "BeforeMemoryHook";
constexpr char kAfterMemoryHook[] = "AfterMemoryHook";
constexpr char kReadyToBootHook[] = "ReadyToBootHook";

class BoardModel final : public BoardParty {
 public:
  BoardModel() {
    record_.StartHookA = Efi<Hook<kStartHookA>>;
    record_.StartHookB = Efi<Hook<kStartHookB>>;
    record_.StartHookC = Efi<Hook<kStartHookC>>;
    record_.BeforeMemoryHook = Efi<Hook<kBeforeMemoryHook>>;
    record_.AfterMemoryHook = Efi<Hook<kAfterMemoryHook>>;
    record_.ReadSpdByte = Efi<ReadSpdByte>;
    record_.ReadyToBootHook = Efi<Hook<kReadyToBootHook>>;
    gLiveBoard = this;
  }
  ~BoardModel() override {
    if (gLiveBoard == this) gLiveBoard = nullptr;
  }

  BoardInfoProtocol* Interface() override { return &record_; }
  BoardInfoProtocol& Record() override { return record_; }

  void SetSpd(std::uint64_t smbusAddress, Bytes spd) override {
    spd_[smbusAddress] = std::move(spd);
  }

  // A status of EFI_SUCCESS removes the failure again.
  void FailSpdRead(std::uint64_t smbusAddress, std::optional<std::uint64_t> offset,
                   EFI_STATUS status) override {
    Failures& failures = failures_[smbusAddress];
    if (offset) {
      if (status == EFI_SUCCESS) {
        failures.perOffset.erase(*offset);
      } else {
        failures.perOffset[*offset] = status;
      }
    } else {
      failures.every = status == EFI_SUCCESS ? std::nullopt : std::optional(status);
    }
  }

  void SetHookAction(std::string hookName, std::function<void()> action) override {
    bool known = false;
    for (const char* name : kHookNames)
      known = known || hookName == name;
    if (!known) throw std::invalid_argument("SetHookAction: no board hook is named " + hookName);
    actions_[std::move(hookName)] = std::move(action);
  }

  EFI_STATUS RunHook(const char* name) {
    CallScope call(name, "");
    if (call.Fault()) return call.Finish(*call.Fault());
    const auto action = actions_.find(name);
    if (action != actions_.end() && action->second) action->second();
    return call.Finish(EFI_SUCCESS);
  }

  EFI_STATUS ReadSpd(UINT64 address, UINT64 offset, UINT8* byte) {
    CallScope call("ReadSpdByte", "address " + HexText(address) + ", offset " + HexText(offset));
    if (call.Fault()) return call.Finish(*call.Fault());
    if (byte == nullptr) return call.Finish(EFI_INVALID_PARAMETER);
    const auto module = spd_.find(address);
    if (module == spd_.end()) return call.Finish(EFI_DEVICE_ERROR, "no module");
    EFI_STATUS status = EFI_SUCCESS;
    if (const auto failures = failures_.find(address); failures != failures_.end()) {
      if (const auto one = failures->second.perOffset.find(offset);
          one != failures->second.perOffset.end()) {
        status = one->second;
      } else if (failures->second.every) {
        status = *failures->second.every;
      }
    }
    if (EFI_ERROR(status)) return call.Finish(status);
    if (offset >= module->second.size()) {
      return call.Finish(EFI_DEVICE_ERROR,
                         "past the SPD image of " + HexText(module->second.size()));
    }
    *byte = module->second[offset];
    return call.Finish(status, "byte " + HexText(*byte));
  }

 private:
  struct Failures {
    std::map<std::uint64_t, EFI_STATUS> perOffset;
    std::optional<EFI_STATUS> every;
  };

  BoardInfoProtocol record_{};
  std::map<std::uint64_t, Bytes> spd_;
  std::map<std::uint64_t, Failures> failures_;
  std::map<std::string, std::function<void()>, std::less<>> actions_;
};

template <const char* kName>
EFI_STATUS Hook() {
  return Live(kName).RunHook(kName);
}

EFI_STATUS ReadSpdByte(UINT64 SmbusAddress, UINT64 SpdOffset, UINT8* Byte) {
  return Live("ReadSpdByte").ReadSpd(SmbusAddress, SpdOffset, Byte);
}

}  // namespace

std::unique_ptr<BoardParty> CreateBoard() {
  return std::make_unique<BoardModel>();
}

}  // namespace sim::internal
