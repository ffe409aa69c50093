# Shared by scripts/play and scripts/test: what the project needs from Debian, and the build.
# shellcheck shell=bash

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}

# To build and to run: the framework, systemd's notify library, the playback element and the
# codecs of the sample media.
BUILD_PACKAGES=(cmake g++ make pkg-config libgstreamer1.0-dev libsystemd-dev libdrm-dev
    gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-tools)
# To be seen and heard on a desktop or a device, and to decode what the package decodes (H.264,
# AAC and the like, through libav).
OUTPUT_PACKAGES=(gstreamer1.0-alsa gstreamer1.0-pulseaudio gstreamer1.0-x gstreamer1.0-libav)
# The DirectFB library lets one test offer the player the DirectFB sink, which crashes here.
# The seen-and-heard tests run their own X server and sound server, make H.264/AAC clips
# (plug-ins ugly and libav), and read the screen with ImageMagick. The sanitizers' reports name
# functions only through LLVM's symbolizer. A file system of the suite's own stands for a share
# that stops answering (FUSE); the GL sink is offered to the switch soak. The wall's test runs its
# screens in network namespaces of its own (iproute2), their clocks fast and slow.
TEST_PACKAGES=(libgtest-dev clang-format clang-tidy clang libclang-rt-14-dev llvm-14 valgrind libdirectfb-1.7-7
    xvfb pulseaudio imagemagick gstreamer1.0-x gstreamer1.0-pulseaudio gstreamer1.0-plugins-ugly
    gstreamer1.0-libav libfuse3-dev fuse3 gstreamer1.0-gl iproute2)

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

# A cross build for ARCH (armhf or arm64): its build tree and toolchain file, and what it
# needs, installed from nothing (the architecture, the cross tools, the emulator the tests run
# under, the target's libraries).
CROSS_ARCHES=(armhf arm64)
cross_build_dir() { echo "$BUILD_DIR-$1"; }
cross_toolchain() { echo "$ROOT/cmake/$1-toolchain.cmake"; }
prepare_cross() { # ARCH
    local arch=$1
    dpkg --print-foreign-architectures | grep -qx "$arch" || as_root dpkg --add-architecture "$arch"
    install_packages "${BUILD_PACKAGES[@]}" libgtest-dev crossbuild-essential-"$arch" qemu-user \
        libgstreamer1.0-dev:"$arch" libsystemd-dev:"$arch" libdrm-dev:"$arch" gstreamer1.0-plugins-base:"$arch" gstreamer1.0-plugins-good:"$arch" \
        libgtest-dev:"$arch"
}
# Sets ARCH to the architecture a --ARCH option names; false for any other word.
cross_option() { # WORD
    local arch
    for arch in "${CROSS_ARCHES[@]}"; do
        if [ "$1" = "--$arch" ]; then
            ARCH=$arch
            return 0
        fi
    done
    return 1
}

# Copies what git tracks or would track (new files too, not what it ignores), as it stands in the
# work tree, into DIR: the source a package is built from.
copy_source() { # dir
    mkdir -p "$1"
    git -C "$ROOT" ls-files -z --cached --others --exclude-standard |
        (cd "$ROOT" && tar --null -T - --ignore-failed-read -cf - 2>/dev/null) | tar -xf - -C "$1"
}

# Configures and builds; extra arguments go to the configure step.
build() {
    cmake -S "$ROOT" -B "$BUILD_DIR" "$@"
    cmake --build "$BUILD_DIR" -j "$(nproc)"
}
