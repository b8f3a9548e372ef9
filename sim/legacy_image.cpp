// The legacy-support driver's LegacyImageProtocol: hands out a 16-bit module, opens and closes
// a write window on the F segment, and places a module in the F segment.
//
// Members are called without an interface pointer, so they reach the live service through one
// static pointer (one Firmware at a time).
//
//   GetLegacyModule(1, 0, 3, &image, &size)  the module (host-owned; the caller does not release
//                                            it); other selectors: EFI_INVALID_PARAMETER
//   OpenLegacyWindow(start, length, &a, &b)  unlocks the range; a = start and b = length are the
//                                            restore values
//   CloseLegacyWindow(a, b)                  relocks the window that (a, b) name; values that do
//                                            not name the open window: EFI_INVALID_PARAMETER
//   PlaceInLegacyRegion(image, size, 0, 1)   copies the module to the first free 16-byte aligned
//                                            place from 0xF4000 up, clear of the legacy BIOS
//                                            data and of earlier placements; returns its address,
//                                            or 0 (no room, placement failure set, nothing to
//                                            place, or arguments other than 0 and 1)
#include <cstring>

#include "sim/firmware_internal.h"
#include "sim/service_boundary.h"

namespace sim::internal {
namespace {

constexpr std::uintptr_t kPlacementStart = 0xF4000;
constexpr std::uintptr_t kPlacementEnd = 0x100000;
constexpr std::size_t kPlacementAlignment = 16;
constexpr std::size_t kDefaultModuleSize = 512;

// A made-up option-ROM-style module: 55 AA, its length in 512-byte units, a far return, a
// pattern, and a last byte that makes the image sum to zero.
Bytes DefaultModule() {
  Bytes module(kDefaultModuleSize);
  module[0] = 0x55;
  module[1] = 0xAA;
  module[2] = static_cast<std::uint8_t>(kDefaultModuleSize / 512);
  module[3] = 0xCB;
  for (std::size_t i = 4; i + 1 < module.size(); ++i)
    module[i] = static_cast<std::uint8_t>(i);
  std::uint8_t sum = 0;
  for (std::uint8_t byte : module)
    sum = static_cast<std::uint8_t>(sum + byte);
  module.back() = static_cast<std::uint8_t>(0x100 - sum);
  return module;
}

class LegacyImageModel;
LegacyImageModel* gLiveImage = nullptr;

LegacyImageModel& Live(const char* member) {
  if (gLiveImage == nullptr) {
    ReportMisuse(std::string("LegacyImageProtocol.") + member +
                 " called with no live legacy image service");
  }
  return *gLiveImage;
}

EFI_STATUS GetLegacyModule(UINTN Selector1, UINTN Selector2, UINTN Selector3, VOID** Image,
                           UINTN* ImageSize);
EFI_STATUS OpenLegacyWindow(UINT32 Start, UINT32 Length, UINT32* FirstRestore,
                            UINT32* SecondRestore);
EFI_STATUS CloseLegacyWindow(UINT32 FirstRestore, UINT32 SecondRestore);
UINTN PlaceInLegacyRegion(VOID* Image, UINT16 ImageSize, UINTN Argument3, UINTN Argument4);

class LegacyImageModel final : public LegacyImageParty {
 public:
  explicit LegacyImageModel(Csm16Party& csm) : csm_(csm), module_(DefaultModule()) {
    protocol_.GetLegacyModule = Efi<GetLegacyModule>;
    protocol_.OpenLegacyWindow = Efi<OpenLegacyWindow>;
    protocol_.CloseLegacyWindow = Efi<CloseLegacyWindow>;
    protocol_.PlaceInLegacyRegion = Efi<PlaceInLegacyRegion, UINTN{0}>;
    gLiveImage = this;
  }
  ~LegacyImageModel() override {
    if (gLiveImage == this) gLiveImage = nullptr;
  }

  LegacyImageProtocol* Interface() override { return &protocol_; }
  void SetModule(Bytes image) override { module_ = std::move(image); }
  std::size_t ModuleSize() const override { return module_.size(); }
  void SetPlacementFails(bool fails) override { placementFails_ = fails; }
  std::uintptr_t PlacedAddress() const override { return placed_; }
  bool WindowOpen() const override { return window_.has_value(); }

  EFI_STATUS GetModule(UINTN s1, UINTN s2, UINTN s3, VOID** image, UINTN* size) {
    CallScope call("GetLegacyModule",
                   std::to_string(s1) + ", " + std::to_string(s2) + ", " + std::to_string(s3));
    if (call.Fault()) return call.Finish(*call.Fault());
    if (s1 != 1 || s2 != 0 || s3 != 3 || image == nullptr || size == nullptr) {
      return call.Finish(EFI_INVALID_PARAMETER);
    }
    *image = module_.data();
    *size = module_.size();
    return call.Finish(EFI_SUCCESS, "size " + HexText(module_.size()));
  }

  EFI_STATUS Open(UINT32 start, UINT32 length, UINT32* first, UINT32* second) {
    CallScope call("OpenLegacyWindow", "start " + HexText(start) + ", length " + HexText(length));
    if (call.Fault()) return call.Finish(*call.Fault());
    if (first == nullptr || second == nullptr || length == 0 ||
        !RangeInLegacyRegion(start, length)) {
      return call.Finish(EFI_INVALID_PARAMETER);
    }
    SetLegacyLock(start, length, false, "OpenLegacyWindow");
    window_ = Window{start, length};
    *first = start;
    *second = length;
    return call.Finish(EFI_SUCCESS, "restore " + HexText(start) + ", " + HexText(length));
  }

  EFI_STATUS Close(UINT32 first, UINT32 second) {
    CallScope call("CloseLegacyWindow", "restore " + HexText(first) + ", " + HexText(second));
    if (call.Fault()) return call.Finish(*call.Fault());
    if (!window_ || window_->start != first || window_->length != second) {
      return call.Finish(EFI_INVALID_PARAMETER, "no open window with these restore values");
    }
    SetLegacyLock(first, second, true, "CloseLegacyWindow");
    window_.reset();
    return call.Finish(EFI_SUCCESS);
  }

  UINTN Place(const VOID* image, UINT16 size, UINTN argument3, UINTN argument4) {
    CallScope call("PlaceInLegacyRegion", "size " + HexText(size) + ", " +
                                              std::to_string(argument3) + ", " +
                                              std::to_string(argument4));
    // The member has no status: a failed call, injected or not, yields address 0.
    if (call.Fault()) return Finish(call, 0, "injected failure");
    if (placementFails_) return Finish(call, 0, "placement fails");
    if (argument3 != 0 || argument4 != 1) return Finish(call, 0, "unsupported arguments");
    if (image == nullptr || size == 0) return Finish(call, 0, "nothing to place");
    if (image == module_.data() && size > module_.size()) {
      ReportMisuse("PlaceInLegacyRegion: size " + HexText(size) + " exceeds the module image (" +
                   HexText(module_.size()) + ")");
    }
    const std::uintptr_t address = FreePlace(size);
    if (address == 0) return Finish(call, 0, "no room in the F segment");
    {
      LegacyWriteScope writable(address, size);
      std::memcpy(reinterpret_cast<void*>(address), image, size);
    }
    placements_.emplace_back(address, size);
    placed_ = address;
    return Finish(call, address, "placed at " + HexText(address));
  }

 private:
  struct Window {
    UINT32 start;
    UINT32 length;
  };

  static UINTN Finish(CallScope& call, UINTN address, const std::string& detail) {
    call.Finish(call.Fault().value_or(EFI_SUCCESS), detail);
    return address;
  }

  std::uintptr_t FreePlace(std::size_t size) const {
    auto taken = csm_.ReservedRanges();
    taken.insert(taken.end(), placements_.begin(), placements_.end());
    for (std::uintptr_t at = kPlacementStart; at + size <= kPlacementEnd;
         at += kPlacementAlignment) {
      bool clear = true;
      for (const auto& [start, length] : taken) {
        if (RangesOverlap(at, size, start, length)) {
          clear = false;
          break;
        }
      }
      if (clear) return at;
    }
    return 0;
  }

  Csm16Party& csm_;
  Bytes module_;
  LegacyImageProtocol protocol_{};
  bool placementFails_ = false;
  std::uintptr_t placed_ = 0;
  std::optional<Window> window_;
  std::vector<std::pair<std::uintptr_t, std::size_t>> placements_;
};

EFI_STATUS GetLegacyModule(UINTN Selector1, UINTN Selector2, UINTN Selector3, VOID** Image,
                           UINTN* ImageSize) {
  return Live("GetLegacyModule").GetModule(Selector1, Selector2, Selector3, Image, ImageSize);
}

EFI_STATUS OpenLegacyWindow(UINT32 Start, UINT32 Length, UINT32* FirstRestore,
                            UINT32* SecondRestore) {
  return Live("OpenLegacyWindow").Open(Start, Length, FirstRestore, SecondRestore);
}

EFI_STATUS CloseLegacyWindow(UINT32 FirstRestore, UINT32 SecondRestore) {
  return Live("CloseLegacyWindow").Close(FirstRestore, SecondRestore);
}

UINTN PlaceInLegacyRegion(VOID* Image, UINT16 ImageSize, UINTN Argument3, UINTN Argument4) {
  return Live("PlaceInLegacyRegion").Place(Image, ImageSize, Argument3, Argument4);
}

}  // namespace

std::unique_ptr<LegacyImageParty> CreateLegacyImageService(Csm16Party& csm) {
  return std::make_unique<LegacyImageModel>(csm);
}

}  // namespace sim::internal
