# Cross-compiling the driver into a PE32+ UEFI image: clang for the Microsoft x64 target, no
# host headers or libraries, and lld-link for the image (see docs/driver-image.md for each flag).
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

find_program(SMBIOS_EFI_CLANGXX NAMES clang++ clang++-14 REQUIRED)
find_program(SMBIOS_EFI_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)
set(CMAKE_CXX_COMPILER ${SMBIOS_EFI_CLANGXX})

# The compiler checks link no program: the image is linked by lld-link below, not by the
# compiler driver, and there is no C runtime to link a test program against.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(CMAKE_CXX_FLAGS_INIT
    "--target=x86_64-unknown-windows -ffreestanding -nostdlibinc -fno-exceptions -fno-rtti -fno-stack-protector \
-fno-threadsafe-statics -mno-stack-arg-probe")
set(CMAKE_CXX_FLAGS_RELEASE_INIT "-O2")
