// One EFI_FIRMWARE_VOLUME2_PROTOCOL instance over a volume image, parsed once when the volume
// is added. Only ReadSection is modelled; the other members report a misuse when called.
//
// ReadSection finds the first file of the name, then counts the file's sections of the wanted
// type from 0 to the wanted instance. Sections inside encapsulation sections are not searched:
// the volumes of this simulator hold only leaf sections.
#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>

#include "sim/firmware_internal.h"
#include "sim/firmware_volume.h"
#include "sim/service_boundary.h"

namespace sim::internal {
namespace {

class VolumeParty;

// Every live instance, so that a member called with a foreign interface is caught.
std::set<const EFI_FIRMWARE_VOLUME2_PROTOCOL*>& LiveInterfaces() {
  static std::set<const EFI_FIRMWARE_VOLUME2_PROTOCOL*> live;
  return live;
}

// The protocol record comes first so that the interface pointer leads back to its volume.
struct VolumeInstance {
  EFI_FIRMWARE_VOLUME2_PROTOCOL protocol;
  VolumeParty* owner;
};
static_assert(offsetof(VolumeInstance, protocol) == 0);

class VolumeParty final : public FirmwareVolumeParty {
 public:
  explicit VolumeParty(std::vector<FvFile> files);
  ~VolumeParty() override { LiveInterfaces().erase(&instance_.protocol); }
  EFI_FIRMWARE_VOLUME2_PROTOCOL* Interface() override { return &instance_.protocol; }
  const std::vector<FvFile>& Files() const { return files_; }

  // The body of the instance-th section of the type in the first file of the name.
  const FvSection* FindSection(const EFI_GUID& name, std::uint8_t type, UINTN instance,
                               bool* fileFound) const {
    const auto file =
        std::find_if(files_.begin(), files_.end(), [&](const FvFile& f) { return f.name == name; });
    *fileFound = file != files_.end();
    if (!*fileFound) return nullptr;
    UINTN seen = 0;
    for (const FvSection& section : file->sections) {
      if (section.type != type) continue;
      if (seen++ == instance) return &section;
    }
    return nullptr;
  }

 private:
  std::vector<FvFile> files_;
  VolumeInstance instance_;
};

EFI_STATUS ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* NameGuid,
                       EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID** Buffer,
                       UINTN* BufferSize, UINT32* AuthenticationStatus) {
  CallScope call("ReadSection", "file " + (NameGuid != nullptr ? GuidName(*NameGuid) : "null") +
                                    ", type " + HexText(SectionType) + ", instance " +
                                    std::to_string(SectionInstance));
  if (LiveInterfaces().count(This) == 0) {
    ReportMisuse("ReadSection called with an interface that is not a live firmware volume");
  }
  if (NameGuid == nullptr || Buffer == nullptr || BufferSize == nullptr ||
      AuthenticationStatus == nullptr) {
    ReportMisuse("ReadSection called with a null name, buffer, size or authentication pointer");
  }
  if (call.Fault()) return call.Finish(*call.Fault());

  const VolumeParty* volume = reinterpret_cast<const VolumeInstance*>(This)->owner;
  bool fileFound = false;
  const FvSection* section =
      volume->FindSection(*NameGuid, SectionType, SectionInstance, &fileFound);
  if (section == nullptr) {
    return call.Finish(EFI_NOT_FOUND, fileFound ? "no such section" : "no such file");
  }
  const std::size_t size = section->body.size();
  EFI_STATUS status = EFI_SUCCESS;
  if (*Buffer == nullptr) {
    // A pool block of at least one byte, so that an empty section still yields a buffer.
    void* pool = PoolAllocate(EfiBootServicesData, std::max<std::size_t>(size, 1), "ReadSection");
    if (pool == nullptr) return call.Finish(EFI_OUT_OF_RESOURCES, "pool exhausted");
    std::memcpy(pool, section->body.data(), size);
    *Buffer = pool;
  } else {
    // A caller's buffer gets as much as fits; *BufferSize then tells the whole size.
    const std::size_t copied = std::min<std::size_t>(size, *BufferSize);
    std::memcpy(*Buffer, section->body.data(), copied);
    if (copied < size) status = EFI_WARN_BUFFER_TOO_SMALL;
  }
  *BufferSize = size;
  *AuthenticationStatus = 0;
  return call.Finish(status, "size " + HexText(size));
}

VolumeParty::VolumeParty(std::vector<FvFile> files) : files_(std::move(files)) {
  instance_.protocol = EFI_FIRMWARE_VOLUME2_PROTOCOL{
      .GetVolumeAttributes = NotOfferedSlot<"firmware volume member GetVolumeAttributes">(),
      .SetVolumeAttributes = NotOfferedSlot<"firmware volume member SetVolumeAttributes">(),
      .ReadFile = NotOfferedSlot<"firmware volume member ReadFile">(),
      .ReadSection = Efi<ReadSection>,
      .WriteFile = NotOfferedSlot<"firmware volume member WriteFile">(),
      .GetNextFile = NotOfferedSlot<"firmware volume member GetNextFile">(),
      .KeySize = 16,
      .ParentHandle = nullptr,
      .GetInfo = NotOfferedSlot<"firmware volume member GetInfo">(),
      .SetInfo = NotOfferedSlot<"firmware volume member SetInfo">(),
  };
  instance_.owner = this;
  LiveInterfaces().insert(&instance_.protocol);
}

}  // namespace

const std::vector<FvFile>* VolumeFiles(const EFI_FIRMWARE_VOLUME2_PROTOCOL* volume) {
  if (LiveInterfaces().count(volume) == 0) return nullptr;
  return &reinterpret_cast<const VolumeInstance*>(volume)->owner->Files();
}

std::unique_ptr<FirmwareVolumeParty> CreateFirmwareVolume(Bytes image) {
  std::vector<FvFile> files;
  std::string error;
  if (!ParseFirmwareVolume(image, &files, &error)) {
    throw std::invalid_argument("firmware volume image is malformed: " + error);
  }
  return std::make_unique<VolumeParty>(std::move(files));
}

}  // namespace sim::internal
