#!/usr/bin/env bash
# The installed service on a booted Debian 12. Boots systemd in a container (systemd-nspawn on a
# debootstrap tree, made once and then taken from a cache), installs the package there with
# apt-get as a device would, and drives the unit: the common formats to their end, once, loop,
# stop, a looping file removed and put back, a crash, a kill -9 (the status says so while the start
# waits), a freeze, a stopped keeper and a '2', a missing and a damaged file (tried again), one in
# the system's /tmp or /dev/shm (said to be out of the unit's sight), one missing for long
# (waited for quietly, said once an hour), booted before its file is there, the status line, a
# file whose reads hang (held in the kernel too: a decided end still ends the unit, and with none
# the watchdog restarts it), SIGHUP and SIGINT, its own
# IPC, no video or sound output said, device nodes that appear after the start, enabled at boot,
# a reinstall, an upgrade, a removal and a purge.
# First with the package's dependencies only, then installed again with what it recommends.
# Needs root, the package archive, and a kernel with the unified cgroup hierarchy.
# With --readme, only the device steps of that README, as typed, in a booted container: installed,
# it loops the clip, plays the new content moved in its way, and the README's stop line ends it.
# Usage: tests/system/installed_service.sh [--readme README.md] PACKAGE.deb
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=SCRIPTDIR/../../scripts/common.sh
. "$here/../../scripts/common.sh"

readme=
if [ "${1:-}" = --readme ]; then
    readme=$(realpath "${2:?usage: installed_service.sh [--readme README.md] PACKAGE.deb}")
    shift 2
fi
deb=$(realpath "${1:?usage: installed_service.sh [--readme README.md] PACKAGE.deb}")
[ "$(id -u)" -eq 0 ] || { echo "installed_service.sh: a container is booted as root only" >&2; exit 2; }
install_packages debootstrap systemd-container g++ gstreamer1.0-tools gstreamer1.0-plugins-base \
    gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly gstreamer1.0-libav debhelper dpkg-dev git \
    fuse3 libfuse3-dev pkg-config

# shellcheck source=SCRIPTDIR/debian_tree.sh
. "$here/debian_tree.sh"
cache=$DEBIAN_TREE_CACHE
# The number changes with what goes into the tree.
base=$(debian_tree "$DEBIAN_SUITE-systemd-1" systemd,systemd-sysv,dbus)
unit=headless-player.service
failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

work=$(mktemp -d /var/tmp/headless-player-system.XXXXXX)
tree=
machine=headless-player-$$
nspawn=
cgroup=$(test_cgroup "$machine")
held_fs=

cleanup() {
    # Reads held in the kernel are let go first, so that nothing waits on them.
    rm -f "$work/held-flag"
    if [ -n "$nspawn" ] && kill -0 "$nspawn" 2>/dev/null; then
        kill -TERM "$nspawn" 2>/dev/null || true
        timeout 30 tail --pid="$nspawn" -f /dev/null || kill -KILL "$nspawn" 2>/dev/null || true
    fi
    if [ -n "$held_fs" ]; then
        kill "$held_fs" 2>/dev/null || true
        wait "$held_fs" 2>/dev/null || true
        umount -l "$work/held" 2>/dev/null || true
    fi
    remove_test_cgroup "$cgroup" "$work"
    rmdir "/run/systemd/nspawn/propagate/$machine" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# A fresh copy of the tree, with the package beside it.
new_tree() { # name
    tree=$work/$1
    copy_debian_tree "$base" "$tree"
    cp "$deb" "$tree/var/tmp/headless-player.deb"
    # The device page's way to set MEDIA=, for any file name, as it stands there: its lines but
    # the example name and the restart.
    {
        # shellcheck disable=SC2016
        echo 'media=$1'
        readme_block "$here/../../docs/device.md" '^## Another file name' | sed '1d;$d'
    } >"$tree/var/tmp/set-media"
    grep -q "^} >/etc/default/headless-player.new" "$tree/var/tmp/set-media" || {
        echo "no MEDIA= lines in docs/device.md" >&2
        exit 1
    }
}

# The same package at a newer version, built here from the tree the package came from, as an
# upgrade brings it.
newer_deb() {
    local source=$work/newer/headless-player version
    copy_source "$source"
    version=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)+1
    {
        printf 'headless-player (%s) unstable; urgency=medium\n\n  * A newer build, to test upgrades.\n\n' "$version"
        printf ' -- headless-player developers <headless-player@example.org>  %s\n\n' "$(date -R)"
        cat "$source/debian/changelog"
    } >"$source/debian/changelog.new"
    mv "$source/debian/changelog.new" "$source/debian/changelog"
    (cd "$source" && dpkg-buildpackage -us -uc -b >"$work/newer.log" 2>&1) || { tail -n 30 "$work/newer.log" >&2; exit 1; }
    ls "$work/newer"/headless-player_"${version}"_*.deb
}

# --- Media: 2 s clips of a picture and a tone in each common format, made here. ---
media=$work/media
mkdir -p "$media"
clip() { # name pipeline...
    local name=$1
    shift
    gst-launch-1.0 -q "$@" ! filesink location="$media/$name"
}
sound() { # encoder...
    echo audiotestsrc num-buffers=100 samplesperbuffer=960 ! audio/x-raw,rate=48000,channels=2 \
        ! audioconvert ! "$@"
}
picture() { # encoder...
    echo videotestsrc num-buffers=50 ! video/x-raw,format=I420,width=320,height=240,framerate=25/1 ! "$@"
}
clip_seconds=2
# The unit's delay before it starts the player again, and its watchdog period.
restart_seconds=10
watchdog_seconds=30
clips=(h264-aac.mp4 vp8-vorbis.webm vp9-opus.webm tone.mp3)
# shellcheck disable=SC2046
clip h264-aac.mp4 $(sound avenc_aac ! aacparse ! queue ! mux.) \
    $(picture x264enc ! video/x-h264,stream-format=avc,alignment=au ! queue) ! mp4mux name=mux
# shellcheck disable=SC2046
clip vp8-vorbis.webm $(sound vorbisenc ! queue ! mux.) $(picture vp8enc ! queue) ! webmmux name=mux
# shellcheck disable=SC2046
clip vp9-opus.webm $(sound opusenc ! queue ! mux.) $(picture vp9enc deadline=1 ! queue) ! webmmux name=mux
# shellcheck disable=SC2046
clip tone.mp3 $(sound lamemp3enc)
# Twenty seconds of sound, whose reads are made to hang below.
clip long.ogg audiotestsrc num-buffers=1000 samplesperbuffer=960 ! audio/x-raw,rate=48000,channels=2 \
    ! audioconvert ! vorbisenc ! oggmux
# The suite's helper that holds every read of one file while a flag file exists, built for the
# container's libc (the same Debian 12).
g++ -O2 -shared -fPIC -o "$work/stall_reads.so" "$here/../helpers/stall_reads.cpp" -ldl
# Reads held in the kernel: a FUSE pass-through of the test's own (tests/helpers/held_reads_fs.cpp),
# mounted here and bound into the container at /srv/held. While the flag exists its reads go
# unanswered, and a reading thread waits in uninterruptible sleep, as on a dead disk.
# shellcheck disable=SC2046
g++ -O2 -o "$work/held_reads_fs" "$here/../helpers/held_reads_fs.cpp" $(pkg-config --cflags --libs fuse3)
mkdir -p "$work/held-files" "$work/held"
cp "$media/long.ogg" "$work/held-files/held.ogg"
chmod 0644 "$work/held-files/held.ogg"
held_flag=$work/held-flag
"$work/held_reads_fs" "$work/held-files" "$held_flag" "$work/held" -o allow_other,ro,fsname=held-reads \
    >"$work/held_reads_fs.log" 2>&1 &
held_fs=$!
for _ in $(seq 50); do mountpoint -q "$work/held" && break; sleep 0.1; done
mountpoint -q "$work/held" || { echo "the held-reads file system did not mount" >&2; exit 1; }
# A file copied wrongly: the WebM without its first 2000 bytes, its header among them.
tail -c +2000 "$media/vp8-vorbis.webm" >"$media/damaged.webm"

# --- The container. ---
boots=0
boot() {
    boots=$((boots + 1))
    # bpf, with CAP_BPF, lets the container's systemd enforce device lists. Memory locking, which
    # nspawn refuses by default, is allowed as on a device: libgcrypt (loaded with the libav
    # plug-in) otherwise writes "Warning: using insecure memory!" at every start.
    (
        echo "$BASHPID" >"$cgroup/cgroup.procs"
        SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 exec systemd-nspawn --quiet --boot --directory="$tree" \
            --machine="$machine" --register=no --keep-unit --console=read-only \
            --system-call-filter='bpf @memlock' --capability=CAP_BPF \
            --bind="$cache/archives:/var/cache/apt/archives" --bind-ro="$work/held:/srv/held"
    ) >"$work/boot-$boots.log" 2>&1 </dev/null &
    nspawn=$!
    leader=$(container_booted "$nspawn" "$work/boot-$boots.log") || exit 1
    echo "booted"
}
# Runs a command in the booted container, as root, with a plain environment.
ct() {
    nsenter --target "$leader" --all --root --wd -- \
        env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME=/root "$@"
}
# Never named plain poweroff: the host's own command is one typo away.
power_off_container() {
    ct systemctl poweroff || true
    timeout 60 tail --pid="$nspawn" -f /dev/null || { echo "the container did not power off" >&2; exit 1; }
    wait "$nspawn" || true
    nspawn=
}

# --- Steering the unit, as its users do. ---
set_media() { # path
    ct sh /var/tmp/set-media "$1"
}
set_go() { # control string, or nothing to remove /.go
    if [ $# -eq 0 ]; then
        rm -f "$tree/.go"
    else
        printf '%s\n' "$1" >"$tree/.go.new"
        chmod 0644 "$tree/.go.new"
        mv "$tree/.go.new" "$tree/.go"
    fi
}
# A drop-in of the unit's, its text from stdin; remove_drop_ins takes them all away again.
drop_in() { # name
    ct mkdir -p "/etc/systemd/system/$unit.d" </dev/null
    cat >"$tree/etc/systemd/system/$unit.d/$1.conf"
    ct systemctl daemon-reload
}
remove_drop_ins() {
    ct rm -r "/etc/systemd/system/$unit.d"
    ct systemctl daemon-reload
}
prop() { ct systemctl show -P "$1" "$unit"; }
# The player: the child of the unit's main process, its keeper.
player_pid() { ct pgrep -P "$(prop MainPID)" -x headless-player; }
# A timestamp property as microseconds since the epoch.
stamp_us() { # property
    date -d "$(ct systemctl show --timestamp=us+utc -P "$1" "$unit")" +%s%6N
}
# Waits until the unit is no longer active, at most LIMIT seconds; false if it still is.
wait_inactive() { # limit
    local tenths=$(($1 * 10))
    while [ $tenths -gt 0 ]; do
        case $(prop ActiveState) in
            active | activating | deactivating) ;;
            *) return 0 ;;
        esac
        sleep 0.1
        tenths=$((tenths - 1))
    done
    return 1
}
# Waits until systemd holds the unit for a start again (after a start that failed, a crash or a
# watchdog timeout), at most LIMIT seconds; false if it does not.
wait_restart_pending() { # limit
    local tenths=$(($1 * 10))
    while [ $tenths -gt 0 ]; do
        [ "$(prop SubState)" = auto-restart ] && return 0
        sleep 0.1
        tenths=$((tenths - 1))
    done
    return 1
}
# Waits until the unit plays again in a process other than PID, at most LIMIT seconds; echoes
# how many seconds that took, false if it does not.
wait_new_player() { # pid limit
    local tenths=0
    while [ $tenths -lt $(($2 * 10)) ]; do
        if [ "$(prop SubState)" = running ] && [ "$(prop MainPID)" != "$1" ] && [ "$(prop MainPID)" != 0 ]; then
            awk -v t=$tenths 'BEGIN { printf "%.1f", t / 10 }'
            return 0
        fi
        sleep 0.1
        tenths=$((tenths + 1))
    done
    return 1
}
# Waits until the status tells play PLAYS or a later one, at most LIMIT seconds; false if it
# does not.
wait_play() { # plays limit
    local deadline=$((SECONDS + $2)) status played
    while [ $SECONDS -lt $deadline ]; do
        status=$(prop StatusText)
        played=$(sed -n 's/.*, play \([0-9][0-9]*\).*/\1/p' <<<"$status")
        [ -n "$played" ] && [ "$played" -ge "$1" ] && return 0
        sleep 0.2
    done
    echo "no play $1 within $2 s: \"$status\"" >&2
    return 1
}
# The play the status tells, or 0.
play_now() { sed -n 's/.*, play \([0-9][0-9]*\).*/\1/p' <<<"$(prop StatusText)" | grep . || echo 0; }
# Waits until the player has written a line matching the extended PATTERN, at most LIMIT
# seconds; false if it has not.
wait_line() { # pattern limit
    local deadline=$((SECONDS + $2))
    while [ $SECONDS -lt $deadline ]; do
        grep -q -E "$1" <<<"$(player_lines)" && return 0
        sleep 0.2
    done
    return 1
}
# Still as it was, RestartSec and more later: no start was tried again.
expect_not_restarted() { # what
    local restarts
    restarts=$(prop NRestarts)
    sleep $((restart_seconds + 2))
    if [ "$(prop ActiveState)" = inactive ] && [ "$(prop NRestarts)" = "$restarts" ]; then
        pass "$1: inactive $((restart_seconds + 2)) s later, not started again"
    else
        fail "$1: $(prop ActiveState)/$(prop SubState), $(prop NRestarts) restarts, after $((restart_seconds + 2)) s"
    fi
}
# What the player wrote in the unit's last run: its own output only, not systemd's lines.
player_lines() {
    ct journalctl --sync 2>/dev/null || true
    ct journalctl -q -o cat _SYSTEMD_INVOCATION_ID="$(prop InvocationID)" _TRANSPORT=stdout
}
# How long the unit's last run took, in seconds with two decimals.
ran_seconds() {
    local start end
    start=$(prop ExecMainStartTimestampMonotonic)
    end=$(prop ExecMainExitTimestampMonotonic)
    awk -v d=$((end - start)) 'BEGIN { printf "%.2f", d / 1e6 }'
}
# A run that reached playback ends with success on every path of the player's own.
expect_success() { # what
    local result status
    result=$(prop Result) status=$(prop ExecMainStatus)
    if [ "$result" != success ] || [ "$status" != 0 ]; then
        fail "$1: ended $result, exit status $status"
    fi
}
# Plays PATH once through the unit: true if it ended within LIMIT seconds.
play_once() { # path limit
    set_go
    set_media "$1"
    ct systemctl start "$unit"
    wait_inactive "$2"
}
# A start that never reaches playback: it fails, its journal says why, and systemd starts it
# again after its delay.
expect_retried() { # what path pattern
    local lines result
    set_go
    set_media "$2"
    ct systemctl start --no-block "$unit"
    if ! wait_restart_pending 60; then
        fail "$1: not held for a start again: $(prop ActiveState)/$(prop SubState)"
        ct systemctl stop "$unit"
        return
    fi
    lines=$(player_lines) result=$(prop Result)
    if [ "$result" != protocol ]; then
        fail "$1: ended $result, not as a start that never reached playback"
    elif grep -q -E "$3" <<<"$lines"; then
        pass "$1: failed to start ($result), tried again in $restart_seconds s: $(grep -m 1 -E "$3" <<<"$lines")"
    else
        fail "$1: nothing like \"$3\" in the journal, the player wrote: $lines"
    fi
    ct systemctl stop "$unit"
    ct systemctl reset-failed "$unit" 2>/dev/null || true
}
# Plays PATH once: the run ends with success, and its journal holds a line that matches PATTERN.
expect_said() { # what path pattern
    local lines
    if ! play_once "$2" 60; then
        fail "$1: still active after 60 s"
        ct systemctl stop "$unit"
        return
    fi
    expect_success "$1"
    lines=$(player_lines)
    if grep -q -E "$3" <<<"$lines"; then
        pass "$1: $(grep -m 1 -E "$3" <<<"$lines")"
    else
        fail "$1: nothing like \"$3\" in the journal, the player wrote: $lines"
    fi
}
start_looping() {
    set_media /srv/headless-player/vp8-vorbis.webm
    set_go 1
    ct systemctl start "$unit"
}
in_range() { # value low high
    awk -v v="$1" -v lo="$2" -v hi="$3" 'BEGIN { exit !(v >= lo && v <= hi) }'
}

# Each clip plays to its end through the decoders it needs, with nothing missing and no error
# line of the player's. The framework's element log (a drop-in adds it to the unit's environment)
# tells which decoders and sinks were made; whatever else the framework wrote is shown.
declare -A decoders=(
    [h264-aac.mp4]="avdec_h264 avdec_aac"
    [vp8-vorbis.webm]="vp8dec vorbisdec"
    [vp9-opus.webm]="vp9dec opusdec"
    # libav's decoder outranks plugins-good's.
    [tone.mp3]="avdec_mp3|mpg123audiodec"
)
player_error='^(Error received from element|Debugging information|Unable to set the pipeline|Not all elements|Missing plug-in)|Missing decoder'
play_clips() { # what
    local name lines ran made decoder others nowhere package
    printf '[Service]\nEnvironment=GST_DEBUG=GST_ELEMENT_FACTORY:4 GST_DEBUG_NO_COLOR=1\n' | drop_in elements
    for name in "${clips[@]}"; do
        if ! play_once "/srv/headless-player/$name" 60; then
            fail "$1: $name still playing after 60 s"
            ct systemctl stop "$unit"
            continue
        fi
        lines=$(player_lines)
        ran=$(ran_seconds)
        expect_success "$1: $name"
        made=$(grep -o 'creating element "[^"]*"' <<<"$lines" | cut -d '"' -f 2 | sort -u | tr '\n' ' ')
        others=$(grep -v 'GST_ELEMENT_FACTORY' <<<"$lines" || true)
        if grep -q -E "$player_error" <<<"$lines"; then
            fail "$1: $name: $(grep -E "$player_error" <<<"$lines")"
        elif ! in_range "$ran" $clip_seconds $((clip_seconds + 10)); then
            fail "$1: $name ran $ran s, the clip is $clip_seconds s"
        else
            pass "$1: $name played to its end in $ran s"
        fi
        for decoder in ${decoders[$name]}; do
            grep -q -w -E "$decoder" <<<"$made" || fail "$1: $name: no $decoder made (made: $made)"
        done
        [[ " $made" != *" dfbvideosink "* ]] || fail "$1: $name: the DirectFB sink was tried"
        # The container has no display and no sound card: each output that goes nowhere is said.
        if [ "$name" = h264-aac.mp4 ]; then
            for output in video sound; do
                grep -q "^No $output output: " <<<"$lines" || fail "$1: $name: nothing said of the $output going nowhere"
            done
            # Only a package that is not installed is named to install.
            nowhere=$(grep "^No [a-z]* output: " <<<"$lines" || true)
            for package in $(grep -o 'gstreamer1\.0-[a-z0-9-]*' <<<"$nowhere" | sort -u); do
                [ -z "$(installed "$package" 2>/dev/null)" ] || fail "$1: $name: $package is named to install, but installed"
            done
            echo "  said: $(tr '\n' ' ' <<<"$nowhere")"
        fi
        echo "  decoders: ${decoders[$name]}; sinks tried: $(tr ' ' '\n' <<<"$made" | grep 'sink$' | tr '\n' ' ')"
        [ -z "$others" ] || echo "  the framework also wrote: $others"
    done
    remove_drop_ins
}

# As the README has it: the group headless-player alone may read the folder and its files.
install_media() {
    ct install -d -o root -g headless-player -m 0750 /srv/headless-player
    cp "$media"/* "$tree/srv/headless-player/"
    local files=("${clips[@]/#//srv/headless-player/}" /srv/headless-player/damaged.webm /srv/headless-player/long.ogg)
    ct chgrp headless-player "${files[@]}"
    ct chmod 0640 "${files[@]}"
}

installed() { # package pattern
    # shellcheck disable=SC2016
    ct dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package}\n' "$1" | awk '/^ii/ { printf "%s ", $2 }'
}
# apt-get in the container, its output on stdout. The package cache is shared with other runs on
# this machine: while one of them holds its lock apt gives up at once, and the command is given
# again a little later.
apt_get() { # apt-get arguments...
    local out tries=0
    until out=$(ct env DEBIAN_FRONTEND=noninteractive apt-get -y -q "$@" 2>&1); do
        tries=$((tries + 1))
        if [ $tries -ge 40 ] || ! grep -q '^E: Could not get lock /var/cache/apt/archives/lock' <<<"$out"; then
            echo "$out" >&2
            return 1
        fi
        echo "the package cache is locked by another run; apt-get $1 again in 15 s" >&2
        sleep 15
    done
    echo "$out"
}
apt_install() { # apt-get install options...
    local out
    out=$(apt_get install "$@") || exit 1
    if grep -i 'warning' <<<"$out" | grep -v '^W: Download is performed unsandboxed'; then
        fail "installing printed a warning"
    fi
}

# The package installed on a fresh tree, enabled, its media in place, the plug-in registry
# written by a first start.
install_on_new_tree() { # name apt-get install options...
    new_tree "$1"
    shift
    boot
    ct apt-get update -q >/dev/null
    apt_install "$@" /var/tmp/headless-player.deb
    # Enabled, as a device has it; that also keeps its last run's status to be read.
    ct systemctl enable -q "$unit"
    install_media
    play_once /srv/headless-player/tone.mp3 120 || true
}

# The README's device steps on a device fresh from debootstrap (no package lists yet), the
# package in root's folder. What a container cannot do is left out: the clip is one of ours,
# and the journal is read once instead of followed.
readme_device_steps() {
    local steps status
    new_tree readme
    mkdir "$tree/root/packages"
    cp "$deb" "$tree/root/packages/"
    cp "$media/vp8-vorbis.webm" "$tree/root/media.webm"
    rm -rf "$tree"/var/lib/apt/lists/*
    boot
    steps=$(readme_block "$readme" '^## Installing it on a device' |
        sed -e 's|/path/to/media\.webm|/root/media.webm|' -e 's|^\(journalctl .*\) -f\b|\1 --no-pager|')
    # The package cache is shared with other runs on this machine: while one of them holds its
    # lock apt gives up at once, and the steps are typed again a little later.
    local tries=0
    until ct bash -euo pipefail -c "cd /root/packages; $steps" >"$work/readme.log" 2>&1; do
        tries=$((tries + 1))
        if [ $tries -ge 40 ] || ! grep -q '^E: Could not get lock /var/cache/apt/archives/lock' "$work/readme.log"; then
            tail -n 30 "$work/readme.log" >&2
            fail "the README's device steps failed"
            return
        fi
        echo "the package cache is locked by another run; the steps again in 15 s"
        sleep 15
    done
    for _ in $(seq 300); do
        status=$(prop StatusText)
        [[ $status =~ ^media\.webm,\ loop,\ play\ [2-9] ]] && break
        sleep 0.1
    done
    if [[ $status =~ ^media\.webm,\ loop,\ play\ [2-9] ]]; then
        pass "the README's device steps: it loops, \"$status\""
    else
        fail "the README's device steps: $(prop ActiveState), \"$status\" after 30 s"
    fi
    cp "$media/vp9-opus.webm" "$tree/root/new.webm"
    steps=$(readme_block "$readme" '^### Changing what a screen plays')
    ct bash -euo pipefail -c "cd /root; $steps"
    for _ in $(seq 200); do
        player_lines | grep -q '^Playing new content from /srv/headless-player/media.webm$' && break
        sleep 0.1
    done
    if player_lines | grep -q '^Playing new content from /srv/headless-player/media.webm$'; then
        pass "the README's new content: it plays, \"$(prop StatusText)\""
    else
        fail "the README's new content: not played within 20 s: $(player_lines | tail -n 3)"
    fi
    steps=$(readme_block "$readme" '^### The control file' | grep 'stop now')
    ct bash -euo pipefail -c "$steps"
    wait_inactive 10 || fail "the README's stop line: still $(prop ActiveState) 10 s later"
    status=$(prop StatusText)
    if [ "$status" = "Ended: stopped by the control file" ]; then
        pass "the README's stop line: \"$status\""
    else
        fail "the README's stop line: \"$status\""
    fi
    power_off_container
}
if [ -n "$readme" ]; then
    readme_device_steps
    [ $failures -eq 0 ] || { echo "the README's device steps: $failures failed" >&2; exit 1; }
    echo "the README's device steps: all passed"
    exit 0
fi

# --- With its dependencies only. ---
install_on_new_tree depends --no-install-recommends
pass "installed with its dependencies only: $(installed 'gstreamer1.0-*')"
play_clips "dependencies only"
power_off_container

# --- As apt-get installs it by default: with what it recommends. ---
install_on_new_tree recommends
pass "installed with its recommends: $(installed 'gstreamer1.0-*')"
play_clips "with recommends"

# plugins-bad brings the DirectFB sink, which crashes where no display answers: the player keeps
# it out unless told otherwise. Ranked in by the user, it is tried, and the crash comes back.
printf '[Service]\nEnvironment=GST_PLUGIN_FEATURE_RANK=dfbvideosink:MARGINAL\n' | drop_in rank
set_go
set_media /srv/headless-player/vp8-vorbis.webm
ct systemctl start --no-block "$unit"
if wait_restart_pending 60; then
    result=$(prop Result)
    case $result in
        signal | core-dump) pass "DirectFB ranked in by the user: ended by a signal ($result), as before the mend, and held for a start again" ;;
        *) fail "DirectFB ranked in by the user: ended $result; the crash the player guards against did not come" ;;
    esac
else
    fail "DirectFB ranked in by the user: $(prop ActiveState)/$(prop SubState) after 60 s"
fi
ct systemctl stop "$unit"
remove_drop_ins
ct systemctl reset-failed "$unit" 2>/dev/null || true

# A stream with no decoder (both VP8 decoders ranked out, as on a box without them): the sound
# plays to its end and the journal says what is missing.
printf '[Service]\nEnvironment=GST_PLUGIN_FEATURE_RANK=vp8dec:NONE,avdec_vp8:NONE\n' | drop_in rank
expect_said "missing decoder" /srv/headless-player/vp8-vorbis.webm '^Missing plug-in: .*VP8'
remove_drop_ins

# Once: the unit ends inactive shortly after the clip.
if play_once /srv/headless-player/vp8-vorbis.webm 60; then
    expect_success "once"
    state=$(prop ActiveState) ran=$(ran_seconds)
    if [ "$state" != inactive ]; then
        fail "once: ended $state"
    elif ! in_range "$ran" $((clip_seconds + 1)) $((clip_seconds + 8)); then
        fail "once: ran $ran s for a $clip_seconds s clip"
    else
        pass "once: $state after $ran s for a $clip_seconds s clip"
    fi
    status=$(prop StatusText)
    [ "$status" = "Ended: played once" ] || fail "once: the status says \"$status\""
    expect_not_restarted "once"
else
    fail "once: still active after 60 s"
fi

# No screen and no sound card (the container has neither): the status says so from the first
# status of the first play on, after where it stands, as a fleet reads it from afar.
start_looping
nothing=
for _ in $(seq 300); do
    nothing=$(prop StatusText)
    [[ $nothing == *", play "* ]] && break
    sleep 0.1
done
if [[ $nothing =~ ^vp8-vorbis\.webm,\ loop,\ play\ 1[^\;]*\;\ no\ picture:\ [^\;]+\;\ no\ sound:\ [^\;]+$ ]]; then
    pass "neither seen nor heard: the first status of a play says \"$nothing\""
else
    fail "neither seen nor heard: the first status of a play says \"$nothing\""
fi
set_go 2
wait_inactive 10 || fail "neither seen nor heard: still active 10 s after the '2'"
ct systemctl reset-failed "$unit" 2>/dev/null || true

# Loop: still running after two restarts; a '2' stops it within a second.
start_looping
# A play and its hold take about clip + 2 s: the third play comes after two restarts.
looped=$((3 * (clip_seconds + 2) + 2))
wait_play 3 $((4 * looped)) || true
state=$(prop ActiveState)
if [ "$state" = active ]; then
    pass "loop: still running after two restarts"
else
    fail "loop: $state, not after two restarts: $(player_lines)"
fi
status=$(prop StatusText)
if [[ $status =~ ^vp8-vorbis\.webm,\ loop,\ play\ [3-9], ]]; then
    pass "loop: systemctl status says \"$status\""
else
    fail "loop: the status says \"$status\""
fi
written=$EPOCHREALTIME
set_go 2
if wait_inactive 10; then
    written_us=${written/./}
    latency=$(awk -v d=$(($(stamp_us ExecMainExitTimestamp) - written_us)) 'BEGIN { printf "%.3f", d / 1e6 }')
    expect_success "stop"
    if in_range "$latency" 0 1; then
        pass "stop: ended $latency s after the '2'"
    else
        fail "stop: ended $latency s after the '2'"
    fi
    status=$(prop StatusText)
    [ "$status" = "Ended: stopped by the control file" ] || fail "stop: the status says \"$status\""
    expect_not_restarted "stop by a '2'"
else
    fail "stop: still active 10 s after the '2'"
fi

# A crash (SIGSEGV), a kill -9 and a freeze (SIGSTOP, the watchdog's case) while it loops: a new
# player plays after the delay, or after the watchdog's period and the delay; systemctl stop is
# final. While systemd waits to start it again after a crash or a kill, the status says how it
# ended, never a play under way.
for case in "crash:SEGV:$((restart_seconds + 15))" "kill -9:KILL:$((restart_seconds + 15))" \
    "freeze:STOP:$((watchdog_seconds + 10 + restart_seconds + 15))"; do
    IFS=: read -r what signal limit <<<"$case"
    start_looping
    wait_play 2 $((4 * (clip_seconds + 2))) || fail "$what (SIG$signal): not looping"
    before=$(prop MainPID)
    ct kill -s "$signal" "$(player_pid)"
    said=
    if [ "$signal" != STOP ]; then
        wait_restart_pending 10 || true
        said=$(prop StatusText)
        [ "$said" = "Ended: killed by SIG$signal" ] ||
            fail "$what (SIG$signal): while the start waits, the status says \"$said\" ($(prop SubState))"
    fi
    if took=$(wait_new_player "$before" "$limit"); then
        pass "$what (SIG$signal): ${said:+the status said \"$said\", }a new player plays $took s later, $(prop NRestarts) starts by systemd so far"
    else
        fail "$what (SIG$signal): $(prop ActiveState)/$(prop SubState), $(prop Result), after $limit s"
    fi
    ct systemctl stop "$unit"
done
expect_not_restarted "systemctl stop"
ct systemctl reset-failed "$unit" 2>/dev/null || true

# The keeper stopped (SIGSTOP) while it loops, then a '2': the decided end is still the unit's,
# inactive with success at once, not a stop time-out started again.
start_looping
wait_play 2 $((4 * (clip_seconds + 2))) || fail "stopped keeper: not looping"
ct kill -s STOP "$(prop MainPID)"
set_go 2
if wait_inactive 10; then
    expect_success "stopped keeper, then a '2'"
    pass "stopped keeper, then a '2': inactive ($(prop Result)), \"$(prop StatusText)\""
    expect_not_restarted "stopped keeper, then a '2'"
else
    fail "stopped keeper, then a '2': $(prop ActiveState)/$(prop SubState) 10 s later"
    ct kill -s CONT "$(prop MainPID)" || true
    ct systemctl stop "$unit"
fi
ct systemctl reset-failed "$unit" 2>/dev/null || true

# Loop: the file removed is said and waited out while the old clip plays on; a new one moved
# in the README's way plays from the next restart; a '2' still ends it.
loop_file=/srv/headless-player/loop.webm
ct install -o root -g headless-player -m 0640 /srv/headless-player/vp8-vorbis.webm "$loop_file"
set_media "$loop_file"
set_go 1
ct systemctl start "$unit"
sleep $((clip_seconds / 2 + 1))
ct rm "$loop_file"
# Said at the next restart, and the old clip plays on after it.
wait_line "^Cannot use $loop_file: No such file or directory\$" $((4 * (clip_seconds + 2))) || true
wait_play $(($(play_now) + 1)) $((4 * (clip_seconds + 2))) || true
if [ "$(prop ActiveState)" = active ] &&
    grep -q -x "Cannot use $loop_file: No such file or directory" <<<"$(player_lines)"; then
    pass "loop, file removed: still playing, and said"
else
    fail "loop, file removed: $(prop ActiveState): $(player_lines)"
fi
ct sh -c "install -m 0640 -g headless-player /srv/headless-player/vp9-opus.webm $loop_file.new &&
    mv $loop_file.new $loop_file"
# Switched to at the first restart once it has settled for 2 s: within two plays of the old.
switched=
for _ in $(seq $((3 * (clip_seconds + 2) + 5))); do
    sleep 1
    grep -q -x "Playing new content from $loop_file" <<<"$(player_lines)" && switched=yes && break
done
if [ "$(prop ActiveState)" = active ] && [ -n "$switched" ]; then
    pass "loop, file put back: the new one plays"
else
    fail "loop, file put back: $(prop ActiveState): $(player_lines)"
fi
set_go 2
wait_inactive 10 || fail "loop, file put back: still active 10 s after the '2'"
expect_success "loop, file put back"

# A file whose reads hang (a share gone) while it loops: the journal and the status say it has
# stalled, and a '2' still ends the run within a second or two.
cp "$work/stall_reads.so" "$tree/usr/local/lib/stall_reads.so"
drop_in stall <<EOF
[Service]
Environment=LD_PRELOAD=/usr/local/lib/stall_reads.so STALL_READS_FILE=/srv/headless-player/long.ogg STALL_READS_FLAG=/run/stall-reads
EOF
set_media /srv/headless-player/long.ogg
set_go 1
ct systemctl start "$unit"
sleep 3
ct touch /run/stall-reads
# Said 10 s after the position last moved, and the status says it within a second after.
deadline=$((SECONDS + 60))
until { grep -q -E '^Playback stalled at' <<<"$(player_lines)" && [[ $(prop StatusText) == *", stalled at "* ]]; } ||
    [ $SECONDS -ge $deadline ]; do
    sleep 0.5
done
lines=$(player_lines) status=$(prop StatusText)
if grep -q -E '^Playback stalled at 0:0[0-9]: the media file does not answer\.$' <<<"$lines" && [[ $status == *", stalled at "* ]]; then
    pass "stalled file: said, and the status says \"$status\""
else
    fail "stalled file: the status says \"$status\", the player wrote: $lines"
fi
written=$EPOCHREALTIME
set_go 2
if wait_inactive 10; then
    latency=$(awk -v d=$(($(stamp_us ExecMainExitTimestamp) - ${written/./})) 'BEGIN { printf "%.2f", d / 1e6 }')
    expect_success "stalled file"
    if in_range "$latency" 0 2.5 && grep -q '^The pipeline did not stop within 1 s' <<<"$(player_lines)"; then
        pass "stalled file: a '2' ended it $latency s later"
    else
        fail "stalled file: ended $latency s after the '2': $(player_lines)"
    fi
else
    fail "stalled file: still active 10 s after the '2'"
    ct systemctl kill -s KILL "$unit"
fi
ct rm -f /run/stall-reads
remove_drop_ins

# Reads held in the kernel while the player runs: a run the player has decided to end (a '2',
# the end of a once run, the stop signal) ends the unit at once, inactive, with success, its
# status the end, though a thread of the player waits on the disk and keeps it from going. It
# is not started again, while held nor once the disk answers, when the player goes.
for case in "a '2':1:2:Ended: stopped by the control file" "the end of a once run:0::Ended: played once" \
    "systemctl stop:1:stop:Ended: stopped by SIGTERM"; do
    IFS=: read -r what mode end expected <<<"$case"
    set_go "$mode"
    set_media /srv/held/held.ogg
    restarts=$(prop NRestarts)
    ct systemctl start "$unit"
    sleep 1
    touch "$held_flag"
    # A thread of the player waits on the disk.
    for _ in $(seq 300); do
        ct ps -eLo stat=,comm= | awk '$1 ~ /^D/ { found = 1 } END { exit !found }' && break
        sleep 0.1
    done
    case $end in
        2) set_go 2 ;;
        stop) ct systemctl stop --no-block "$unit" ;;
    esac
    decided=$EPOCHREALTIME
    if ! wait_inactive 30; then
        fail "held reads, $what: $(prop ActiveState)/$(prop SubState), $(prop Result), 30 s on: $(player_lines)"
        rm -f "$held_flag"
        wait_inactive 60 || ct systemctl kill -s KILL "$unit"
        continue
    fi
    took=$(awk -v d=$(($(stamp_us InactiveEnterTimestamp) - ${decided/./})) 'BEGIN { printf "%.1f", d / 1e6 }')
    held=$(ct ps -eLo stat=,comm= | awk '$1 ~ /^D/ { print $2 }' | sort -u | tr '\n' ' ')
    result=$(prop Result) status=$(prop StatusText)
    if [ "$result" = success ] && [ "$(prop ExecMainStatus)" = 0 ] && [ "$status" = "$expected" ] && [ -n "$held" ]; then
        pass "held reads, $what: inactive, success, $took s after it (or the deadline), a thread still held ($held)"
    else
        fail "held reads, $what: $result, exit $(prop ExecMainStatus), status \"$status\", held threads: ${held:-none}"
    fi
    sleep $((restart_seconds + 2))
    if [ "$(prop ActiveState)" != inactive ] || [ "$(prop NRestarts)" != "$restarts" ]; then
        fail "held reads, $what: $(prop ActiveState), $(prop NRestarts) restarts while still held"
    fi
    rm -f "$held_flag"
    gone=
    for _ in $(seq 50); do
        ct pgrep -x headless-player >/dev/null || { gone=yes; break; }
        sleep 0.1
    done
    [ -n "$gone" ] || fail "held reads, $what: the player did not go once its reads were answered"
    expect_not_restarted "held reads, $what: once the disk answered"
done

# A start whose file does not answer says so within the time a stall of playback takes, once,
# in the journal and the status; `systemctl stop` still ends it.
touch "$held_flag"
set_go 1
set_media /srv/held/held.ogg
ct systemctl start --no-block "$unit"
said=
for _ in $(seq 30); do
    sleep 1
    if grep -q -x 'The start waits for the media file: it does not answer.' <<<"$(player_lines)"; then
        said=$SECONDS
        break
    fi
done
status=$(prop StatusText)
if [ -n "$said" ] && [[ $status == *", starting, the media file does not answer" ]]; then
    pass "held start: said, the status says \"$status\""
else
    fail "held start: the status says \"$status\", the player wrote: $(player_lines)"
fi
ct systemctl stop --no-block "$unit"
wait_inactive 30 || fail "held start: $(prop ActiveState)/$(prop SubState) 30 s after systemctl stop: $(ct journalctl -q -o cat -u "$unit" -n 20 | tr '\n' '|')"
count=$(grep -c -x 'The start waits for the media file: it does not answer.' <<<"$(player_lines)" || true)
[ "$count" = 1 ] || fail "held start: said $count times"
rm -f "$held_flag"
ct systemctl reset-failed "$unit" 2>/dev/null || true

# Reads held in the kernel while it loops, and no decision to end: a freeze. The stalled player
# tells the watchdog nothing more, systemd ends it as the watchdog's (the player itself, held,
# goes only when its read is answered) and starts it again after the delay; the new start waits
# on the disk too, and plays once the reads are answered. The watchdog comes its period after the
# last sign of life: the stall said (10 s after the last frame), or the end of the 20 s clip,
# where the loop's restart waits on the held stream.
set_go 1
set_media /srv/held/held.ogg
restarts=$(prop NRestarts)
ct systemctl start "$unit"
sleep 2
before=$(prop MainPID) old=$(player_pid)
touch "$held_flag"
held_at=$EPOCHREALTIME
if ! wait_restart_pending $((20 + watchdog_seconds + 20)); then
    fail "held reads, no end decided: $(prop ActiveState)/$(prop SubState), $(prop Result), $((20 + watchdog_seconds + 20)) s on: $(player_lines)"
else
    result=$(prop Result) stalled=$(player_lines | grep '^Playback stalled' || true)
    to_watchdog=$(awk -v d=$(($(stamp_us ExecMainExitTimestamp) - ${held_at/./})) 'BEGIN { printf "%.1f", d / 1e6 }')
    held=$(ct ps -L -o stat= -p "$old" | grep -c '^D' || true)
    for _ in $(seq $(((restart_seconds + 10) * 10))); do
        [ "$(prop SubState)" = start ] && [ "$(prop MainPID)" != "$before" ] && break
        sleep 0.1
    done
    sleep 1
    starting=$(prop SubState)
    rm -f "$held_flag"
    released=$SECONDS
    took=$(wait_new_player "$before" 30 || echo never)
    status=$(prop StatusText)
    for _ in $(seq 50); do
        ct test -e "/proc/$old" || break
        sleep 0.1
    done
    if [ "$result" = watchdog ] && [ "$held" -gt 0 ] && [ "$starting" = start ] && [ "$took" != never ] &&
        [ "$(prop NRestarts)" = $((restarts + 1)) ] && [[ $status =~ ^held\.ogg,\ loop,\ play\ 1, ]] &&
        ! ct test -e "/proc/$old"; then
        pass "held reads, no end decided: ended $result $to_watchdog s after the hold (${stalled:-no stall said}), started again while held, plays $took s after the reads were answered: \"$status\""
    else
        fail "held reads, no end decided: ended $result $to_watchdog s after the hold, $held threads held then, the next start $starting, playing: $took ($((SECONDS - released)) s after the answer), $(prop NRestarts) restarts (were $restarts), \"$status\", the old player $(ct test -e "/proc/$old" && echo still there || echo gone)"
    fi
fi
rm -f "$held_flag"
set_go 2
wait_inactive 20 || { fail "held reads, no end decided: still $(prop ActiveState) 20 s after a '2'"; ct systemctl kill -s KILL "$unit"; }
for _ in $(seq 50); do
    left=$(ct pgrep -a -x headless-player || true)
    [ -n "$left" ] || break
    sleep 0.1
done
[ -z "$left" ] || fail "held reads, no end decided: left running: $left"
ct systemctl reset-failed "$unit" 2>/dev/null || true

# A screen waiting for its file: the first start that misses it fails and says why in full;
# the starts after it wait for the file inside the start (20 min each), quietly but for a line
# an hour that it still waits. A day's journal is reckoned from what systemd writes for one
# failed start (as journalctl -o export counts it, an upper bound of what the journal stores),
# one such cycle each 20 min and the restart delay.
set_go 1
set_media /srv/headless-player/not-yet.webm
cursor=$(ct journalctl -n 0 --show-cursor -q | sed -n 's/^-- cursor: //p')
ct systemctl start --no-block "$unit"
# The first start fails; the second, RestartSec later, waits inside its start.
deadline=$((SECONDS + restart_seconds + 60))
until { [ "$(prop NRestarts)" = 1 ] && [ "$(prop SubState)" = start ] &&
    [[ $(prop StatusText) == *"not-yet.webm: No such file or directory" ]]; } || [ $SECONDS -ge $deadline ]; do
    sleep 0.2
done
# What it would say at once: its first turn of the wait.
sleep 2
waiting=$(prop ActiveState)/$(prop SubState) restarts=$(prop NRestarts) quiet=$(player_lines)
ct journalctl --sync 2>/dev/null || true
all=$(ct journalctl -q --after-cursor="$cursor" -u "$unit" -o export | wc -c)
said=$(ct journalctl -q --after-cursor="$cursor" _SYSTEMD_UNIT="$unit" _TRANSPORT=stdout -o export | wc -c)
lines=$(ct journalctl -q --after-cursor="$cursor" -u "$unit" -o cat | grep -c . || true)
first=$(ct journalctl -q --after-cursor="$cursor" _SYSTEMD_UNIT="$unit" _TRANSPORT=stdout -o cat | grep -c . || true)
per_day=$(awk -v b=$((all - said)) -v c=$((1200 + restart_seconds)) 'BEGIN { printf "%.2f", b * 86400 / c / 1e6 }')
status=$(prop StatusText)
if [ "$waiting" = activating/start ] && [ "$restarts" = 1 ] && [ -z "$quiet" ] && [ "$first" -gt 0 ] &&
    in_range "$per_day" 0 1.0 && [[ $status == *"not-yet.webm: No such file or directory" ]]; then
    pass "waiting for its file: said in full once ($first lines), the second start waits quietly (\"$status\"); a cycle is $((lines - first)) lines of systemd's, $((all - said)) bytes: at most $per_day MB a day"
else
    fail "waiting for its file: $waiting after $restarts restarts, \"$status\", $first lines of the player's, $((lines - first)) of systemd's ($per_day MB a day); the waiting start wrote: $quiet"
fi
ct install -o root -g headless-player -m 0640 /srv/headless-player/vp8-vorbis.webm /srv/headless-player/not-yet.webm
if took=$(wait_new_player 0 10); then
    pass "waiting for its file: plays $took s after it was copied in"
else
    fail "waiting for its file: $(prop ActiveState)/$(prop SubState) after the file came"
fi
ct systemctl stop "$unit"
ct rm -f /srv/headless-player/not-yet.webm
ct systemctl reset-failed "$unit" 2>/dev/null || true

# The hourly line, with no real hour to wait: before the start, the runtime directory holds the
# record a screen would have left there (as the player writes it, the real clock's seconds) that
# began to wait and last said so 61 min ago, or began 90 min ago and said so 30 min ago. The
# first says once, in the wait's first turn, that it still waits, and not again in the turns
# after (one each 200 ms) nor in the next start (a restart keeps the directory); the second
# says nothing.
# Waits until a start other than INVOCATION waits for not-yet.webm, at most 20 s.
wait_waiting() { # invocation
    for _ in $(seq 200); do
        if [ "$(prop SubState)" = start ] && [ "$(prop InvocationID)" != "$1" ] &&
            [[ $(prop StatusText) == *"not-yet.webm: No such file or directory" ]]; then
            return 0
        fi
        sleep 0.1
    done
    return 1
}
still_waiting='Still waiting for /srv/headless-player/not-yet.webm: No such file or directory, for 61 minutes now.'
set_go 1
set_media /srv/headless-player/not-yet.webm
for case in "61:61:$still_waiting" "90:30:"; do
    IFS=: read -r began said expected <<<"$case"
    now=$(date +%s)
    ct install -d -o headless-player -g headless-player -m 0755 /run/headless-player
    ct sh -c "echo $((now - began * 60)) $((now - said * 60)) /srv/headless-player/not-yet.webm >/run/headless-player/waiting-for-media &&
        chown headless-player: /run/headless-player/waiting-for-media"
    ct systemctl start --no-block "$unit"
    wait_waiting none || fail "waiting $began min, said $said min ago: $(prop ActiveState)/$(prop SubState), \"$(prop StatusText)\""
    sleep 2
    first=$(player_lines) invocation=$(prop InvocationID)
    if [ -n "$expected" ]; then
        ct systemctl restart --no-block "$unit"
        wait_waiting "$invocation" || fail "waiting $began min, restarted: $(prop ActiveState)/$(prop SubState)"
        sleep 2
        next=$(player_lines)
        if [ "$first" = "$expected" ] && [ -z "$next" ]; then
            pass "waiting $began min, said $said min ago: \"$first\", once, and the next start is quiet"
        else
            fail "waiting $began min, said $said min ago: the start wrote \"$first\", the next one \"$next\""
        fi
    elif [ -z "$first" ]; then
        pass "waiting $began min, said $said min ago: quiet, \"$(prop StatusText)\""
    else
        fail "waiting $began min, said $said min ago: the start wrote \"$first\""
    fi
    ct systemctl stop "$unit"
    ct systemctl reset-failed "$unit" 2>/dev/null || true
done

# A hang-up and an interrupt end the run, said in the status, and the screen plays again after
# the delay; the stop signal's end (systemctl stop) says so too, and is final.
for signal in HUP INT; do
    start_looping
    wait_play 2 $((4 * (clip_seconds + 2))) || fail "SIG$signal: not looping"
    before=$(prop MainPID)
    ct systemctl kill -s "$signal" "$unit"
    wait_restart_pending 10 || true
    status=$(prop StatusText) result=$(prop Result)
    if took=$(wait_new_player "$before" $((restart_seconds + 15))) && [ "$status" = "Ended: stopped by SIG$signal" ]; then
        pass "SIG$signal: the status said \"$status\" ($result), a new player plays $took s later"
    else
        fail "SIG$signal: the status said \"$status\" ($result), then $(prop ActiveState)/$(prop SubState)"
    fi
    ct systemctl stop "$unit"
    status=$(prop StatusText)
    [ "$status" = "Ended: stopped by SIGTERM" ] || fail "systemctl stop after SIG$signal: the status says \"$status\""
done
expect_not_restarted "systemctl stop after a hang-up"

# Every status a looping run shows, sampled as fast as systemctl answers: the mode the control
# file holds from the first, and after each restart the new play's position, never the end the
# last one reached.
set_media /srv/headless-player/vp8-vorbis.webm
set_go 1
sampling_began=$SECONDS
ct systemctl start --no-block "$unit"
statuses=$(until [ $SECONDS -ge $((sampling_began + 14)) ]; do prop StatusText; done | uniq)
set_go 2
wait_inactive 10 || fail "statuses: still active after a '2'"
wrong_mode=$(grep -v -E '^(vp8-vorbis\.webm, loop,|Ended: )' <<<"$statuses" | grep . || true)
# The first line of each new play, where it still stood at the old one's end.
stale=$(awk -F', ' '$3 ~ /^play / && $3 != last { if ($4 ~ /at 0:02 of/) print; last = $3 }' <<<"$statuses")
if [ -z "$wrong_mode" ] && [ -z "$stale" ] && grep -q ', play 2' <<<"$statuses"; then
    pass "statuses: loop from the first line, each new play at its start: $(head -n 3 <<<"$statuses" | tr '\n' '|')"
else
    fail "statuses: another mode: ${wrong_mode:-none}; a stale position: ${stale:-none}; all: $(tr '\n' '|' <<<"$statuses")"
fi

# Its own System V IPC and message queues, and a /dev/shm no other service sees.
start_looping
pid=$(player_pid)
own=
for what in ns/ipc root/dev/shm root/dev/mqueue; do
    if [ "$what" = ns/ipc ]; then
        theirs=$(ct readlink /proc/1/ns/ipc) mine=$(ct readlink "/proc/$pid/ns/ipc")
    else
        theirs=$(ct stat -c %d:%i "/${what#root/}") mine=$(ct stat -c %d:%i "/proc/$pid/$what")
    fi
    if [ "$theirs" != "$mine" ]; then
        own="$own ${what#root}"
    else
        fail "private IPC: $what is the system's ($mine)"
    fi
done
set_go 2
wait_inactive 10 || fail "private IPC: still active after a '2'"
pass "private IPC: its own$own; systemd-analyze security: $(ct systemd-analyze security "$unit" 2>/dev/null | grep -o 'exposure level for [^:]*: [0-9.]* [A-Z]*' | sed 's/.*: //')"

# A missing file, one the service may not read, and a damaged one: each one's reason in the
# journal, and the start is tried again.
cp "$media/vp8-vorbis.webm" "$tree/srv/headless-player/unreadable.webm"
ct chmod 0600 /srv/headless-player/unreadable.webm
for case in "missing:none.webm:Resource not found" "unreadable:unreadable.webm:Permission denied" \
    "damaged:damaged.webm:Could not determine type of stream"; do
    IFS=: read -r what name reason <<<"$case"
    expect_retried "$what file" "/srv/headless-player/$name" "$reason"
done
# A file in the system's /tmp or /dev/shm, which the unit has private ones of: said as such.
for folder in /tmp /dev/shm; do
    ct install -m 0644 /srv/headless-player/vp8-vorbis.webm "$folder/clip.webm"
    expect_retried "a file in the system's $folder" "$folder/clip.webm" \
        "^$folder/clip\.webm: No such file or directory in the unit's private $folder: the service cannot see the system's $folder\.\$"
    ct rm -f "$folder/clip.webm"
done

# Devices: nodes made after the unit started (as a driver that loads late makes them) open as far
# as the kernel lets them. With no driver behind them that is "No such device or address"; a
# device list would say "Operation not permitted". The unit's own settings, another command.
free_majors=$(comm -23 <(seq 234 254 | sort) <(awk '/^Block/ { exit } $1 ~ /^[0-9]+$/ { print $1 }' /proc/devices | sort) | head -n 3)
read -r -d '' major_media major_heap major_vchiq <<<"$free_majors" || true
nodes=(
    "/dev/snd/pcmC0D0p c 116 16 audio"
    "/dev/dri/card0 c 226 0 video"
    "/dev/dri/renderD128 c 226 128 render"
    "/dev/fb0 c 29 0 video"
    "/dev/video10 c 81 10 video"
    "/dev/media0 c $major_media 0 video"
    "/dev/dma_heap/linux,cma c $major_heap 0 video"
    "/dev/vchiq c $major_vchiq 0 video"
)
paths=()
for node in "${nodes[@]}"; do
    paths+=("${node%% *}")
done
drop_in probe <<EOF
[Service]
Type=simple
Restart=no
WatchdogSec=0
ExecStart=
ExecStart=/bin/sh -c 'until [ -e /run/nodes-made ]; do sleep 0.1; done; for node in ${paths[*]}; do true <>"\$\$node" 2>&1; done'
EOF
ct systemctl start "$unit"
for _ in $(seq 100); do
    [ "$(prop SubState)" = running ] && break
    sleep 0.1
done
for node in "${nodes[@]}"; do
    read -r path type major minor group <<<"$node"
    getent_group=$(ct getent group "$group" >/dev/null && echo "$group" || echo video)
    ct mkdir -p "$(dirname "$path")"
    ct mknod -m 0660 "$path" "$type" "$major" "$minor"
    ct chgrp "$getent_group" "$path"
done
ct touch /run/nodes-made
wait_inactive 20 || fail "devices: the probe did not end"
lines=$(player_lines)
for path in "${paths[@]}"; do
    line=$(grep -F "$path:" <<<"$lines" || true)
    case $line in
        *"No such device or address"*) pass "devices: $path reachable" ;;
        *) fail "devices: $path: ${line:-no answer}" ;;
    esac
done
# The container enforces device lists at all: a closed policy shuts the same node.
closed=$(ct systemd-run --quiet --wait --pipe -p DevicePolicy=closed -p User=headless-player \
    /bin/sh -c ': <>/dev/vchiq' 2>&1 || true)
case $closed in
    *"Operation not permitted"*) pass "devices: a device list would have shut them" ;;
    *) fail "devices: this container does not enforce device lists ($closed)" ;;
esac
remove_drop_ins
ct rm -f /run/nodes-made "${paths[@]}"

# Enabled, it starts at boot: looping there, it is running after the boot and a '2' stops it.
set_media /srv/headless-player/vp8-vorbis.webm
set_go 1
power_off_container
boot
wait_play 2 $((4 * (clip_seconds + 2) + 60)) || true
if [ "$(prop ActiveState)" = active ]; then
    pass "enabled: running after the boot"
else
    fail "enabled: $(prop ActiveState) after the boot: $(player_lines)"
fi
set_go 2
wait_inactive 10 || fail "enabled: still active after a '2'"
expect_success "enabled"

# Booted with its file not there yet: the unit keeps trying, and the file copied in plays
# without a command.
set_media /srv/headless-player/later.webm
set_go 1
power_off_container
boot
if wait_restart_pending 30; then
    pass "booted without its file: held for a start again ($(prop Result))"
else
    fail "booted without its file: $(prop ActiveState)/$(prop SubState)"
fi
ct install -o root -g headless-player -m 0640 /srv/headless-player/vp8-vorbis.webm /srv/headless-player/later.webm
if took=$(wait_new_player 0 $((restart_seconds + 15))); then
    pass "booted without its file: plays $took s after it was copied in, $(prop NRestarts) starts tried"
else
    fail "booted without its file: $(prop ActiveState)/$(prop SubState) after the file came"
fi
set_go 2
wait_inactive 10 || fail "booted without its file: still active after a '2'"
ct systemctl reset-failed "$unit" 2>/dev/null || true

# A file name with the characters a shell or sed would take for its own.
awkward='/srv/headless-player/Grüße & "Co" | it'"'"'s $5 \ `x`.webm'
cp "$media/vp8-vorbis.webm" "$tree$awkward"
ct chgrp headless-player "$awkward"
ct chmod 0640 "$awkward"
set_go 0
if play_once "$awkward" 60; then
    expect_success "awkward name"
    if grep -q -E "$player_error" <<<"$(player_lines)" || ! in_range "$(ran_seconds)" $clip_seconds $((clip_seconds + 10)); then
        fail "awkward name: ran $(ran_seconds) s: $(player_lines)"
    else
        pass "awkward name: MEDIA= set as the README says, played in $(ran_seconds) s"
    fi
else
    fail "awkward name: still active after 60 s"
    ct systemctl stop "$unit"
fi

# Installed again after a once run: the user and its groups are there already, and nothing is
# said of them; the finished player is not started again, and the owner's settings stay.
finished=$(prop InvocationID) settings=$(ct sha256sum /etc/default/headless-player)
out=$(apt_get install --reinstall /var/tmp/headless-player.deb)
if grep -i -E 'adduser|warning|sysusers' <<<"$out"; then
    fail "reinstall: it said the lines above"
else
    pass "reinstall: nothing said of the user"
fi
if [ "$(prop ActiveState)" = inactive ] && [ "$(prop InvocationID)" = "$finished" ] &&
    [ "$(ct sha256sum /etc/default/headless-player)" = "$settings" ]; then
    pass "reinstall: the finished player stays finished, its settings as they were"
else
    fail "reinstall: $(prop ActiveState), invocation $(prop InvocationID) (was $finished)"
fi

# Upgraded while it loops: the new binary plays, without a hand's restart.
start_looping
wait_play 2 $((4 * (clip_seconds + 2))) || fail "upgrade while looping: not looping"
before=$(prop MainPID)
cp "$(newer_deb)" "$tree/var/tmp/headless-player-newer.deb"
apt_install /var/tmp/headless-player-newer.deb
# The postinst does not wait for playback: the new player's start is systemd's to see through.
wait_new_player "$before" 30 >/dev/null || true
after=$(prop MainPID)
exe=$(ct readlink "/proc/$after/exe" 2>&1 || true)
version=$(ct dpkg-query -W -f='${Version}' headless-player)
if [ "$(prop ActiveState)" = active ] && [ "$after" != "$before" ] && [ "$exe" = /usr/bin/headless-player ]; then
    pass "upgrade to $version while looping: restarted on the new binary ($exe)"
else
    fail "upgrade to $version while looping: $(prop ActiveState), pid $before then $after, running $exe"
fi

# Removed while it loops: the player stops with it.
apt_get remove headless-player >/dev/null
for _ in $(seq 100); do
    [ "$(prop ActiveState)" != active ] && ! ct pgrep -x headless-player >/dev/null && break
    sleep 0.1
done
if [ "$(prop ActiveState)" != active ] && ! ct pgrep -x headless-player >/dev/null; then
    pass "remove while looping: stopped"
else
    fail "remove while looping: $(prop ActiveState), still running: $(ct pgrep -a -x headless-player)"
fi

# Installed again after the removal: still enabled, it plays again without a hand.
apt_install /var/tmp/headless-player.deb
if took=$(wait_new_player 0 30); then
    pass "install after a removal: enabled, and playing again $took s after the install"
else
    fail "install after a removal: $(ct systemctl is-enabled "$unit" 2>&1), $(prop ActiveState)/$(prop SubState)"
fi
set_go 2
wait_inactive 10 || fail "install after a removal: still active after a '2'"

# Purged: no registry, no enablement left; installed again, it waits to be enabled, as at first.
apt_get purge headless-player >/dev/null
[ ! -e "$tree/var/cache/headless-player" ] || fail "purge left /var/cache/headless-player"
[ ! -e "$tree/etc/default/headless-player" ] || fail "purge left /etc/default/headless-player"
wants=$(find "$tree/etc/systemd" -name "$unit" 2>/dev/null)
[ -z "$wants" ] || fail "purge left $wants"
apt_install /var/tmp/headless-player.deb
enabled=$(ct systemctl is-enabled "$unit" 2>&1 || true)
if [ "$enabled" = disabled ] && [ "$(prop ActiveState)" = inactive ] &&
    cmp -s "$tree/etc/default/headless-player" "$tree/usr/share/headless-player/default"; then
    pass "purge and install again: $enabled and inactive, its settings made afresh, as a first install"
else
    fail "purge and install again: $enabled, $(prop ActiveState)"
fi
power_off_container

if [ $failures -gt 0 ]; then
    echo "installed service: $failures failed" >&2
    exit 1
fi
echo "installed service: all passed"
