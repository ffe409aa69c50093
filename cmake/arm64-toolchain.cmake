# Cross build for Linux on 64-bit ARM (Debian's arm64, ARMv8-A). Tests run under qemu-aarch64.
set(CROSS_PROCESSOR aarch64)
set(CROSS_TRIPLET aarch64-linux-gnu)
set(CROSS_DEB_ARCH arm64)
set(CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-toolchain.cmake)
