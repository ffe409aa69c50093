#!/usr/bin/env bash
# Checks which processors a cross-built player runs on, as the README's board table says: its
# ELF header and, for 32-bit ARM, the build attributes the compiler recorded.
# Usage: build_attributes.sh ARCH BINARY
set -euo pipefail
arch=${1:?usage: build_attributes.sh ARCH BINARY}
binary=${2:?usage: build_attributes.sh ARCH BINARY}

expect() { # TEXT WHAT...
    local text=$1 line
    shift
    for line in "$@"; do
        if ! grep -qxF -- "$line" <<<"$text"; then
            echo "$binary: no line '$line' in:" >&2
            echo "$text" >&2
            exit 1
        fi
    done
}
header=$(readelf -h "$binary" | sed 's/^ *//; s/  */ /g')
case $arch in
armhf)
    # ARMv7-A with Thumb-2 and VFPv3-D16, floating point in registers: a Raspberry Pi 2 or
    # later on a 32-bit system, never an ARMv6 Pi Zero or Pi 1.
    expect "$header" "Class: ELF32" "Machine: ARM"
    expect "$(readelf -A "$binary" | sed 's/^ *//')" "Tag_CPU_arch: v7" "Tag_CPU_arch_profile: Application" \
        "Tag_THUMB_ISA_use: Thumb-2" "Tag_FP_arch: VFPv3-D16" "Tag_ABI_VFP_args: VFP registers"
    ;;
arm64)
    expect "$header" "Class: ELF64" "Machine: AArch64"
    ;;
*)
    echo "build_attributes.sh: nothing known of $arch" >&2
    exit 2
    ;;
esac
echo "$binary: $arch as the README says"
