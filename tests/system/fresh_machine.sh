#!/usr/bin/env bash
# The README's commands as a newcomer runs them: in a pristine Debian 12 (a debootstrap minbase
# tree, made once and then taken from a cache, with nothing of this machine's installed in it)
# holding a fresh clone of this repository, `scripts/play` (the sample H.264/AAC clip, whose
# buffers must reach its sinks through libav's decoders), `scripts/test`, the README's way to
# turn a phone's video into a clip and to read the man page, `scripts/package`, and
# `scripts/repository` with a key made there; then the README's device steps on a booted
# container, with the package made there. What each command downloads and takes of disk and
# time is said. The clone is where the service user can reach it, so that every case of the
# suite runs. Packages the tree downloads are kept in the cache for the next round. Extra
# arguments go to scripts/test. Needs root and the package archive.
# Usage: tests/system/fresh_machine.sh [SCRIPTS_TEST_ARGUMENT...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=SCRIPTDIR/../../scripts/common.sh
. "$here/../../scripts/common.sh"
# shellcheck source=SCRIPTDIR/debian_tree.sh
. "$here/debian_tree.sh"
[ "$(id -u)" -eq 0 ] || { echo "fresh_machine.sh: a tree is entered as root only" >&2; exit 2; }

base=$(debian_tree "$DEBIAN_SUITE-minbase-1" "")
work=$(mktemp -d /var/tmp/headless-player-fresh.XXXXXX)
trap 'rm -rf "$work"' EXIT
tree=$work/tree
copy_debian_tree "$base" "$tree"
cp -L /etc/resolv.conf /etc/hosts "$tree/etc/" # a chroot looks up the archive's host as this machine does
clone=/usr/local/src/headless-player
git clone -q "$ROOT" "$tree$clone"

# What the newcomer types, in the clone: the README's commands, then the fleet page's.
{
    echo "clone=$clone"
    declare -f readme_block
} >"$tree/root/newcomer.sh"
cat >>"$tree/root/newcomer.sh" <<'STEPS'
set -euo pipefail
cd "$clone"
# Each command's cost to a newcomer: what apt downloads (the packages are taken from the cache,
# but apt says what it would fetch), the disk it takes, and the time, said in CI's log. The disk
# is the tree's size before and after, apt's kept archives included: the cache shared between
# rounds stands in /var/cache/apt/archives, so of it only the packages the command installed
# count. In MB of 1000000 bytes, as apt counts.
disk() { du -sx -B MB --exclude=/var/cache/apt/archives --exclude=/proc --exclude=/sys / 2>/dev/null | cut -f 1 | tr -d MB; }
archives() { dpkg-query -W -f='${Package}_${Version}_${Architecture}.deb\n' | sed 's/:/%3a/' | sort; }
kept() { # archives before
    comm -13 "$1" <(archives) | (cd /var/cache/apt/archives && xargs -r du -c -B MB 2>/dev/null || true) | tail -n 1 | cut -f 1 | tr -d MB
}
measured() { # name command...
    local name=$1 before start
    shift
    before=$(disk) start=$(date +%s)
    archives >/tmp/newcomer.archives
    "$@" 2>&1 | tee "/tmp/newcomer.log"
    # "Need to get 206 MB of archives." or, with some of it cached, "Need to get 0 B/206 MB ...".
    awk '/^Need to get / { sub(/ of archives.*/, ""); v = $(NF - 1); u = $NF
            if (index(v, "/")) v = substr(v, index(v, "/") + 1)
            total += v * (u == "kB" ? 0.001 : u == "GB" ? 1000 : u == "B" ? 0.000001 : 1) }
         END { printf "newcomer: %s downloads %d MB, ", name, total + 0.5 }' name="$name" /tmp/newcomer.log
    local took=$(($(disk) - before)) kept
    kept=$(kept /tmp/newcomer.archives)
    echo "takes $((took + ${kept:-0})) MB of disk ($took MB without apt's kept archives) and $(($(date +%s) - start)) s"
}
# Played through libav's decoders: the sample's 125 frames and its sound reached the sinks.
played() { # what file
    local log frames sound
    log=$(GST_DEBUG=basesink:5,GST_ELEMENT_FACTORY:4 GST_DEBUG_NO_COLOR=1 timeout 120 scripts/play "$2" </dev/null 2>&1)
    frames=$(grep -c "video[^>]*> rendering object" <<<"$log" || true)
    sound=$(grep -c "audio[^>]*> rendering object" <<<"$log" || true)
    echo "$1: $frames frames and $sound sound buffers reached its sinks"
    [ "$frames" -ge 125 ] && [ "$sound" -gt 0 ] && grep -q 'creating element "avdec_h264"' <<<"$log" &&
        grep -q 'creating element "avdec_aac"' <<<"$log"
}
# The README's first step as typed: git from the archive (the clone itself is made from this
# repository, above), so that the style check reads every file git knows.
measured git bash -euo pipefail -c "$(readme_block README.md '^## Quick start' | grep '^apt-get ')"
measured scripts/play timeout 300 scripts/play </dev/null
played "scripts/play: the sample H.264/AAC clip" "$PWD/build/sample.mp4"
measured scripts/test scripts/test "$@"
# The README's other commands: a phone's video made a clip with what scripts/play installed, as
# typed in the clone, once with a sound track (the sample stands in for one) and once without
# (5 s of H.264 alone, as signage clips often are); and the man page read as the README says.
convert_line=$(readme_block README.md "phone's video")
cp build/sample.mp4 phone.mp4
timeout 600 bash -euo pipefail -c "$convert_line"
played "a phone's video made a clip as the README says" "$PWD/media.mp4"
rm -f phone.mp4 media.mp4
gst-launch-1.0 -q videotestsrc num-buffers=125 ! video/x-raw,width=320,height=240,framerate=25/1 \
    ! x264enc ! mp4mux ! filesink location=phone.mp4
timeout 600 bash -euo pipefail -c "$convert_line"
silent=$(gst-discoverer-1.0 media.mp4)
grep -q -E '^ +video #' <<<"$silent" && ! grep -q -E '^ +audio #' <<<"$silent"
frames=$(GST_DEBUG=basesink:5 GST_DEBUG_NO_COLOR=1 timeout 120 scripts/play "$PWD/media.mp4" </dev/null 2>&1 |
    grep -c "video[^>]*> rendering object" || true)
echo "a silent phone video made a clip as the README says: $frames frames reached the sink, no sound track"
[ "$frames" -ge 125 ]
rm -f phone.mp4 media.mp4 media.mp4.part
measured "the man page" bash -euo pipefail -c "$(readme_block README.md '^## Read more')" | tail -n 1
measured scripts/package scripts/package
ls build/packages/headless-player_*.deb build/packages/headless-player_*.dsc
# A key of the owner's, made as docs/fleet.md says (without a passphrase, for this run only).
DEBIAN_FRONTEND=noninteractive apt-get install -y -q gnupg >/dev/null
export GNUPGHOME=$(mktemp -d)
gpg --batch --passphrase '' --quick-gen-key "Newcomer <newcomer@example.org>" default default never 2>/dev/null
scripts/repository --key newcomer@example.org --url http://repo.example.lan/headless-player/
gpgv --keyring build/repository/public/headless-player.gpg build/repository/public/dists/bookworm/InRelease
grep -q "^Package: headless-player$" build/repository/public/dists/bookworm/main/binary-"$(dpkg --print-architecture)"/Packages
gpgconf --kill all
echo "scripts/package and scripts/repository: a signed repository holds the package"
STEPS

# In mount and process namespaces of its own, so that its mounts and every process it starts
# (servers, players) end with it. A tmpfs of its own for /dev/shm and /run: nothing of this
# machine's there (a JACK lock in /dev/shm would hang every framework start).
unshare --mount --propagation private --pid --fork --kill-child bash -euo pipefail -c '
    tree=$1 archives=$2
    shift 2
    # A plain chroot, as a newcomer makes one: its / is no mount point (the suite copes).
    mount -t proc proc "$tree/proc"
    mount -t sysfs sysfs "$tree/sys"
    mount --rbind /dev "$tree/dev"
    mount -t tmpfs -o mode=1777 shm "$tree/dev/shm"
    mount -t tmpfs -o mode=755 run "$tree/run"
    mount --bind "$archives" "$tree/var/cache/apt/archives"
    exec chroot "$tree" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME=/root CI=true \
        HEADLESS_PLAYER_WERROR="${HEADLESS_PLAYER_WERROR:-OFF}" FUZZ_SECONDS="${FUZZ_SECONDS:-60}" \
        bash /root/newcomer.sh "$@"
' fresh "$tree" "$DEBIAN_TREE_CACHE/archives" "$@"
# The README's device steps, on a booted Debian 12 with the package the newcomer made.
"$here/installed_service.sh" --readme "$tree$clone/README.md" \
    "$tree$clone"/build/packages/headless-player_*_"$(dpkg --print-architecture)".deb
echo "fresh machine: scripts/play, scripts/test, the README's commands, scripts/package and scripts/repository passed"
