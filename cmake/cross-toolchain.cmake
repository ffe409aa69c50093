# What every cross build here shares: Debian's crossbuild-essential-ARCH compilers, the ARCH
# (multiarch) -dev packages, and tests run under qemu-user. The file of each architecture sets
# CROSS_PROCESSOR, CROSS_TRIPLET, CROSS_DEB_ARCH and CROSS_QEMU, then includes this one.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${CROSS_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${CROSS_TRIPLET})
set(CMAKE_C_COMPILER ${CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${CROSS_TRIPLET}-g++)

# The target's .pc files, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The framework's plug-in scanner is a target program too: scan in-process instead.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env GST_REGISTRY_FORK=no ${CROSS_QEMU})
