# Cross build for Linux on 32-bit ARM with hardware floating point, with Debian's
# crossbuild-essential-armhf and the armhf (multiarch) -dev packages. Tests run under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)

# The armhf .pc files, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The framework's plug-in scanner is an ARM program too: scan in-process instead. The host's
# JACK keeps a database in /dev/shm that the ARM libjack cannot read and complains about on
# standard error, so the JACK sink is left out of the sinks the framework tries.
set(CMAKE_CROSSCOMPILING_EMULATOR
    /usr/bin/env GST_REGISTRY_FORK=no GST_PLUGIN_FEATURE_RANK=jackaudiosink:NONE qemu-arm)
