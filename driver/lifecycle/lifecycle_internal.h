// What the lifecycle files share among themselves.
#pragma once

#include "driver/platform/uefi_types.h"

// Start-up's registration of ReadyToBootPublish in the ready-to-boot group, at TPL_CALLBACK
// with no context. The event is not kept: the notification closes the one it is called for.
EFI_STATUS JoinReadyToBootPublication();
