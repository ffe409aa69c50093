# Cross build for Linux on 32-bit ARM with hardware floating point (Debian's armhf: ARMv7,
# Thumb-2, VFPv3-D16). Tests run under qemu-arm.
set(CROSS_PROCESSOR arm)
set(CROSS_TRIPLET arm-linux-gnueabihf)
set(CROSS_DEB_ARCH armhf)
set(CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross-toolchain.cmake)
