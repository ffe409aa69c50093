# Shared by scripts/play and scripts/test: what the project needs from Debian, and the build.
# shellcheck shell=bash

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}

# To build and to run: the framework, its playback element and the codecs of the sample media.
BUILD_PACKAGES=(cmake g++ make pkg-config libgstreamer1.0-dev
    gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-tools)
# To be seen and heard on a desktop or a device.
OUTPUT_PACKAGES=(gstreamer1.0-alsa gstreamer1.0-pulseaudio gstreamer1.0-x)
TEST_PACKAGES=(libgtest-dev clang-format clang-tidy clang libclang-rt-14-dev valgrind)

# Runs a command as root: through sudo when not root already.
as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs those of the named Debian packages that are missing.
install_packages() {
    local missing=() package
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing ${missing[*]}" >&2
    as_root apt-get update -q
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# The armhf cross build: its build tree, and what it needs, installed from nothing (the armhf
# architecture, the cross tools, the emulator the tests run under, the armhf libraries).
ARMHF_BUILD_DIR=$BUILD_DIR-armhf
ARMHF_TOOLCHAIN=$ROOT/cmake/armhf-toolchain.cmake
prepare_armhf() {
    dpkg --print-foreign-architectures | grep -qx armhf || as_root dpkg --add-architecture armhf
    install_packages "${BUILD_PACKAGES[@]}" libgtest-dev crossbuild-essential-armhf qemu-user \
        libgstreamer1.0-dev:armhf gstreamer1.0-plugins-base:armhf gstreamer1.0-plugins-good:armhf \
        libgtest-dev:armhf
}

# Configures and builds; extra arguments go to the configure step.
build() {
    cmake -S "$ROOT" -B "$BUILD_DIR" "$@"
    cmake --build "$BUILD_DIR" -j "$(nproc)"
}
