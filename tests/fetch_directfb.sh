#!/usr/bin/env bash
# Puts the framework's DirectFB video sink into DIR, and nothing else of the package it comes
# in (gstreamer1.0-plugins-bad), so that one test can offer it to the player without every
# other test's framework seeing it. Needs the package lists and the DirectFB library.
# Usage: fetch_directfb.sh DIR
set -euo pipefail
dir=${1:?usage: fetch_directfb.sh DIR}
[ -s "$dir/libgstdirectfb.so" ] && exit 0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
apt-get download -q gstreamer1.0-plugins-bad 2>&1 | grep -v '^W: Download is performed unsandboxed' || true
dpkg-deb -x gstreamer1.0-plugins-bad_*.deb unpacked
mkdir -p "$dir"
cp "$(find unpacked -name libgstdirectfb.so)" "$dir/"
