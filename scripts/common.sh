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

# Installs those of the named Debian packages that are missing; sudo when not root.
install_packages() {
    local missing=() package
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    echo "Installing ${missing[*]}" >&2
    "${sudo[@]}" apt-get update -q
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# Configures and builds; extra arguments go to the configure step.
build() {
    cmake -S "$ROOT" -B "$BUILD_DIR" "$@"
    cmake --build "$BUILD_DIR" -j "$(nproc)"
}
