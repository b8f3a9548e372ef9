// The one door from driver code into the simulated firmware.
//
// Every function the sim hands the driver (boot and runtime services, protocol members of the
// parties, board hooks, the CSM16 call, the unoffered-service stubs) is ServiceEntry<Body>::Call:
// an EFIAPI, noexcept function that runs the host-side Body and catches everything it throws.
// A loaded image's frames have no unwind data, so no C++ exception may ever leave a service
// into them. A caught exception is kept as the run's pending failure (the first one wins),
// the service returns its failure value to the driver (EFI_DEVICE_ERROR, TRUE for FarCall86's
// "failed", or the value given), and the host raises the pending failure as soon as the driver
// returns to it: at the end of LoadDriver, StartDriverImage, RunGuarded and every notification
// the firmware runs. When the image's code faults instead, the fault is reported and the kept
// exception dropped.
#pragma once

#include <exception>
#include <type_traits>

#include "driver/platform/uefi_types.h"

namespace sim::internal {

// Keeps the first exception thrown inside a service during the current call into the driver.
void RecordServiceFailure(std::exception_ptr failure) noexcept;
// Rethrows (and forgets) the kept exception, if there is one.
void RaisePendingServiceFailure();
// Forgets it: a fault of the image's code, reported instead, ended the boot.
void DiscardPendingServiceFailure() noexcept;

// The failure value a service returns when its body threw, by return type: see above.
struct DefaultFailure {};

template <auto Body, auto Failure = DefaultFailure{}>
struct ServiceEntry;

template <typename Result, typename... Args, Result (*Body)(Args...), auto Failure>
struct ServiceEntry<Body, Failure> {
  static Result EFIAPI Call(Args... args) noexcept {
    try {
      return Body(args...);
    } catch (...) {
      RecordServiceFailure(std::current_exception());
      if constexpr (std::is_void_v<Result>) {
        return;
      } else if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(Failure)>,
                                           DefaultFailure>) {
        return static_cast<Result>(Failure);
      } else if constexpr (std::is_same_v<Result, BOOLEAN>) {
        return 1;
      } else {
        static_assert(std::is_same_v<Result, EFI_STATUS>, "give the failure value explicitly");
        return EFI_DEVICE_ERROR;
      }
    }
  }
};

// The EFIAPI entry of a service body: `table.AllocatePool = Efi<AllocatePoolBody>;`.
template <auto Body, auto Failure = DefaultFailure{}>
inline constexpr auto Efi = &ServiceEntry<Body, Failure>::Call;

}  // namespace sim::internal
