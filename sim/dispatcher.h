// Starting drivers as a DXE dispatcher does: find the driver files (type 0x07) in the firmware
// volumes the firmware offers, evaluate each one's dependency expression against the protocols
// installed now, and start those whose expression holds, pass after pass, until a pass starts
// nothing more (a started driver may install what another one waits for).
//
// The volumes are read through the data their EFI_FIRMWARE_VOLUME2_PROTOCOL instances serve, in
// handle order, and files in volume order. The dispatch itself makes no firmware call and adds
// nothing to the trace, so that traces hold the calls of the drivers (and, for an image, what
// Firmware::StartDriverImage does to start it).
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "sim/depex.h"
#include "sim/firmware.h"
#include "sim/firmware_volume.h"

namespace sim {

// One driver file of a volume.
struct DriverFile {
  std::size_t volume = 0;  // index of its volume among the volumes, in handle order
  EFI_GUID name{};
  std::string userInterfaceName;  // its UI section's text ("" when it has none)
  const Bytes* image = nullptr;   // body of its first PE32 section, null when none
  const Bytes* depex = nullptr;   // body of its first DXE_DEPEX section, null when none
  std::string Label() const;      // "FV file <GUID> (<UI name>)"
};

// The driver files of the firmware's volumes. The pointers stay valid while the firmware lives.
std::vector<DriverFile> FindDriverFiles(const Firmware& fw);

// Starts one driver file whose expression holds and returns its entry point's status; fills
// *info when the start loads an image. May throw (ImageRefused, ImageFaulted); the dispatch
// stops there and the exception reaches the caller.
using DriverStarter = std::function<EFI_STATUS(const DriverFile& file, DriverImageInfo* info)>;

// Loads the file's PE32 section with the firmware's PE/COFF loader and calls its entry point;
// the loader's messages name the file as `label(file)`.
DriverStarter LoaderStarter(Firmware& fw, std::function<std::string(const DriverFile&)> label);
// Starts the host-linked driver in the file's place (its PE32 section is not looked at).
DriverStarter LinkedStarter(Firmware& fw);

struct DispatchedDriver {
  enum class Outcome {
    Started,     // its entry point ran; `status` is what it returned
    NotStarted,  // its expression never held; `reason` says what it waits for
    Refused,     // it cannot be started: no PE32 or no dependency expression, or a refused one
  };
  DriverFile file;
  Outcome outcome = Outcome::NotStarted;
  std::string reason;
  EFI_STATUS status = EFI_SUCCESS;
  DriverImageInfo image;  // filled when the start loaded an image
};

// Dispatches every driver file of the firmware's volumes; returns one entry per file: those
// started, in the order they were started, then those left waiting, then those refused.
std::vector<DispatchedDriver> Dispatch(Firmware& fw, const DriverStarter& start);

}  // namespace sim
