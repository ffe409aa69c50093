#!/usr/bin/env bash
# The installed package on an emulated board of the package's architecture: a Debian 12 image
# (made once with the package's dependencies and Debian's kernel, then taken from a cache), the
# package installed in it, booted by qemu under TCG with a DRM screen, a sound card written to a
# WAV file and no network. amd64: qemu-system-x86_64, an HDA card, an i6300esb watchdog. armhf:
# qemu-system-arm -M virt with Debian's armmp-lpae kernel, a USB audio device, no watchdog
# (neither the kernel nor the machine has one that fits). Checked from outside: the SMPTE bars on
# the screen (QMP screendump), the clip's tone in the WAV with the hold's silence between plays,
# each format of BOARD_FORMATS played the same way, a '2' ending both, on amd64 a frozen kernel
# reset by the watchdog and the clip back unasked, and a power cut (qemu killed) after which the
# next boot plays with its media, settings and registry whole. First on virtio-gpu (its EDID
# preferring 1920x1080, the mode for the clip checked), then, after the cut, on bochs-drm.
# Needs root (the image's tree belongs to its users) and the package archive.
# Usage: [BOARD_FORMATS="all" or names] tests/system/board.sh PACKAGE.deb
# With BOARD_IMAGE_ONLY=1 it makes the image's tree (cached) and prints its path.
# With BOARD_EVIDENCE=DIR, the screens, sound files and console logs are kept there.
# With BOARD_ROUNDS=FILE (bench/board_frames.sh), that file's rounds run on the board instead of
# the checks: it is sourced here and gives rounds_packages (added to the image's tree),
# rounds_prepare ROOT (before the image is made) and rounds_run (once it is made).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=SCRIPTDIR/../../scripts/common.sh
. "$here/../../scripts/common.sh"

deb=$(realpath "${1:?usage: board.sh PACKAGE.deb}")
[ "$(id -u)" -eq 0 ] || { echo "board.sh: the image's tree is made as root only" >&2; exit 2; }
install_packages debootstrap e2fsprogs python3 gstreamer1.0-tools gstreamer1.0-plugins-base \
    gstreamer1.0-plugins-good

# shellcheck source=SCRIPTDIR/debian_tree.sh
. "$here/debian_tree.sh"
# The board's architecture is the package's.
arch=$(dpkg-deb -f "$deb" Architecture)
# The first screen prefers a mode far larger than the clip, as a TV does: the mode set is the
# smallest that holds the clip.
first_gpu=virtio-gpu-pci,edid=on,xres=1920,yres=1080
players=(gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-alsa
    gstreamer1.0-libav gstreamer1.0-gl libgl1-mesa-dri libegl-mesa0 libgbm1 libdrm2 libsystemd0)
case $arch in
amd64)
    install_packages qemu-system-x86
    # The number changes with what goes into the tree: what the package depends on and recommends,
    # with the GL sink and Mesa that the recommended plug-ins bring along on a device.
    base=$(debian_tree "$DEBIAN_SUITE-systemd-1" systemd,systemd-sysv,dbus)
    tree=$(debian_tree_with "$DEBIAN_SUITE-board-1" "$base" linux-image-amd64 udev kmod e2fsprogs "${players[@]}")
    agent_port=/dev/ttyS1 sound_module=snd_hda_intel
    # The second screen: the standard VGA, which bochs-drm drives.
    first_screen=(-vga none -device "$first_gpu") second_screen=(-vga std)
    ;;
armhf | arm64)
    install_packages qemu-system-arm qemu-user-static
    # Debian's kernel (for 32-bit ARM boards with large memory, or arm64's), its initramfs
    # holding only what finds the root file system on the board's virtio disk. The tree's name
    # comes from what it holds.
    export DEBIAN_TREE_ARCH=$arch DEBIAN_TREE_MODULES="virtio_pci virtio_blk ext4 crc32c_generic"
    kernel=linux-image-armmp-lpae sound_module=snd_usb_audio
    [ "$arch" = armhf ] || { kernel=linux-image-arm64 sound_module=snd_hda_intel; }
    packages=("$kernel" udev kmod e2fsprogs "${players[@]}")
    base=$(debian_tree "$DEBIAN_SUITE-systemd-$arch-1" systemd,systemd-sysv,dbus)
    held=$(printf '%s\n' "${packages[@]}" "$DEBIAN_TREE_MODULES" | sha256sum | cut -c1-12)
    tree=$(debian_tree_with "$DEBIAN_SUITE-board-$arch-$held" "$base" "${packages[@]}")
    # The machine has one serial port, the console: the agent talks over a virtio port.
    agent_port=/dev/virtio-ports/agent
    first_screen=(-device "$first_gpu") second_screen=(-device bochs-display)
    ;;
*)
    echo "board.sh: no board for $arch packages" >&2
    exit 2
    ;;
esac
if [ -n "${BOARD_ROUNDS:-}" ]; then
    # shellcheck source=/dev/null
    . "$BOARD_ROUNDS"
    # shellcheck disable=SC2154 # given by the rounds' file
    tree=$(debian_tree_with "${tree##*/}-$(printf '%s\n' "${rounds_packages[@]}" | sha256sum | cut -c1-12)" "$tree" \
        "${rounds_packages[@]}")
fi
[ "${BOARD_IMAGE_ONLY:-}" != 1 ] || { echo "$tree"; exit 0; }

TONE=1000     # Hz, the clip's sound
CLIP=5        # seconds
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

work=$(mktemp -d /var/tmp/headless-player-board.XXXXXX)
qemu=
cleanup() {
    exec 3>&- 4<&- 2>/dev/null || true
    if [ -n "$qemu" ] && kill -0 "$qemu" 2>/dev/null; then
        kill -KILL "$qemu" 2>/dev/null || true
        wait "$qemu" 2>/dev/null || true
    fi
    if [ -n "${BOARD_EVIDENCE:-}" ]; then
        mkdir -p "$BOARD_EVIDENCE"
        cp "$work"/*.wav "$work"/*.ppm "$work"/console-*.log "$BOARD_EVIDENCE/" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP
check() { python3 "$here/board_check.py" "$@"; }
started=$SECONDS
say_time() { echo "-- $1 at $((SECONDS - started)) s"; }

# The clip: the SMPTE bars with a 1 kHz tone, in Ogg (Theora, Vorbis), light to decode under TCG.
gst-launch-1.0 -q videotestsrc pattern=smpte num-buffers=$((CLIP * 10)) ! video/x-raw,width=320,height=240,framerate=10/1 \
    ! theoraenc ! oggmux name=mux ! filesink location="$work/bars.ogg" \
    audiotestsrc freq=$TONE volume=0.5 num-buffers=$((CLIP * 44100 / 1024)) samplesperbuffer=1024 ! audioconvert \
    ! vorbisenc ! mux.

# The common formats, each a clip of the same bars and tone, played in turn with BOARD_FORMATS
# ("all" or some of these names).
declare -A formats=(
    [mp4-h264-aac]="x264enc speed-preset=ultrafast key-int-max=10 ! h264parse|avenc_aac ! aacparse|mp4mux"
    [webm-vp8-vorbis]="vp8enc deadline=1|vorbisenc|webmmux"
    [webm-vp9-opus]="vp9enc deadline=1 cpu-used=8|audioresample ! opusenc|webmmux"
    [ogg-theora-vorbis]="theoraenc|vorbisenc|oggmux"
    [ts-h264-aac]="x264enc speed-preset=ultrafast key-int-max=10 ! h264parse|avenc_aac ! aacparse|mpegtsmux"
    [mp4-hevc-aac]="x265enc speed-preset=ultrafast key-int-max=10 ! h265parse|avenc_aac ! aacparse|mp4mux"
)
played=${BOARD_FORMATS:-}
[ "$played" != all ] || played="mp4-h264-aac webm-vp8-vorbis webm-vp9-opus ogg-theora-vorbis ts-h264-aac mp4-hevc-aac"
# Their encoders: x264 (ugly), x265 and the muxers' parsers (bad), AAC (libav).
[ -z "$played" ] || install_packages gstreamer1.0-plugins-ugly gstreamer1.0-plugins-bad gstreamer1.0-libav
mkdir "$work/formats"
for name in $played; do
    [ -n "${formats[$name]:-}" ] || { echo "board.sh: no format $name" >&2; exit 2; }
    IFS='|' read -r video audio mux <<<"${formats[$name]}"
    # shellcheck disable=SC2086 # the elements' words
    gst-launch-1.0 -q videotestsrc pattern=smpte num-buffers=$((CLIP * 10)) ! video/x-raw,width=320,height=240,framerate=10/1 \
        ! $video ! $mux name=mux ! filesink location="$work/formats/$name" \
        audiotestsrc freq=$TONE volume=0.5 num-buffers=$((CLIP * 44100 / 1024)) samplesperbuffer=1024 ! audioconvert \
        ! $audio ! mux.
done

# The image: the cached tree, the package installed as apt-get would (its dependencies are
# there), set up as the README says, with systemd arming the hardware watchdog as docs/fleet.md
# advises and a small agent on the second serial port for the commands the test gives.
root=$work/root
cp -a --reflink=auto "$tree" "$root"
cp "$deb" "$root/var/tmp/headless-player.deb"
with_foreign_binaries "$arch" chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
    dpkg -i /var/tmp/headless-player.deb >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; exit 1; }
rm "$root/var/tmp/headless-player.deb"
group=$(awk -F: '$1 == "headless-player" { print $3 }' "$root/etc/group")
install -d -m 0750 -g "$group" "$root/srv/headless-player"
install -m 0640 -g "$group" "$work/bars.ogg" \
    "$root/srv/headless-player/bars.ogg"
cp -r "$work/formats" "$root/srv/headless-player/"
chgrp -R "$group" "$root/srv/headless-player/formats"
echo "MEDIA=/srv/headless-player/bars.ogg" >"$root/etc/default/headless-player"
echo 1 >"$root/.go"
ln -sf /lib/systemd/system/headless-player.service "$root/etc/systemd/system/multi-user.target.wants/"
echo "/dev/vda / ext4 errors=remount-ro 0 1" >"$root/etc/fstab"
echo board >"$root/etc/hostname"
mkdir -p "$root/etc/systemd/system.conf.d"
printf '[Manager]\nRuntimeWatchdogSec=30s\nRebootWatchdogSec=2min\n' >"$root/etc/systemd/system.conf.d/watchdog.conf"
cat >"$root/usr/local/sbin/board-agent" <<'AGENT'
#!/bin/sh
port=PORT
until [ -e $port ]; do sleep 0.2; done
stty -F $port raw -echo 115200 2>/dev/null || true
# One open for both ways: a virtio port takes a single one.
exec 0<>$port 1>&0 2>&0
echo AGENT-UP
while IFS= read -r line; do
    sh -c "$line" </dev/null
    echo "AGENT-END $?"
done
AGENT
sed -i "s|PORT|$agent_port|" "$root/usr/local/sbin/board-agent"
chmod 0755 "$root/usr/local/sbin/board-agent"
printf '[Unit]\nDescription=board test agent\n[Service]\nExecStart=/usr/local/sbin/board-agent\n[Install]\nWantedBy=multi-user.target\n' \
    >"$root/etc/systemd/system/board-agent.service"
ln -sf /etc/systemd/system/board-agent.service "$root/etc/systemd/system/multi-user.target.wants/"
# A sound card that registers seconds after the player's unit has started, where the boot asks.
printf '%s\n' '[Unit]' 'Description=a sound card that comes late' \
    'ConditionKernelCommandLine=modprobe.blacklist='"$sound_module" '[Service]' 'Type=oneshot' \
    'ExecStart=/bin/sh -c "sleep 4; modprobe '"$sound_module"'"' '[Install]' 'WantedBy=multi-user.target' \
    >"$root/etc/systemd/system/late-card.service"
ln -sf /etc/systemd/system/late-card.service "$root/etc/systemd/system/multi-user.target.wants/"
[ -z "${BOARD_ROUNDS:-}" ] || rounds_prepare "$root"
kernels=("$root"/boot/vmlinuz-*)
initrds=("$root"/boot/initrd.img-*)
cp "${kernels[0]}" "$work/vmlinuz"
cp "${initrds[0]}" "$work/initrd"
disk=$work/disk.raw
truncate -s $(( $(du -sm "$root" | cut -f1) + 768 ))M "$disk"
mkfs.ext4 -q -F -L board -d "$root" "$disk"
rm -rf "$root"
say_time "image made"

# One board: the screen given (virtio-gpu or bochs-drm), sound into sound-N.wav.
boots=0
shots=0
boot() { # display-options...
    local kernel_extra=${BOOT_EXTRA:-}
    boots=$((boots + 1))
    rm -f "$work/agent.in" "$work/agent.out" "$work/qmp.sock"
    mkfifo "$work/agent.in" "$work/agent.out"
    wav=$work/sound-$boots.wav
    local machine console
    # shellcheck disable=SC2054 # the commas are qemu's
    case $arch in
    amd64)
        console=ttyS0
        # The codec with no mixer of its own: the guest's driver starts its Master muted and
        # nothing in the image unmutes it (no alsa-utils), so the WAV held only silence.
        machine=(qemu-system-x86_64 -M pc
            -device intel-hda -device hda-output,audiodev=snd,mixer=off
            -device i6300esb -watchdog-action reset
            -serial file:"$work/console-$boots.log"
            -chardev pipe,id=agent,path="$work/agent" -serial chardev:agent)
        ;;
    armhf)
        # Debian's armmp kernel drives neither an HD-audio card nor the i6300esb watchdog,
        # and the virt machine has no watchdog of its own: the sound is a USB audio device.
        console=ttyAMA0
        machine=(qemu-system-arm -M virt -cpu cortex-a15
            -device qemu-xhci -device usb-audio,audiodev=snd
            -serial file:"$work/console-$boots.log"
            -device virtio-serial-pci -chardev pipe,id=agent,path="$work/agent"
            -device virtserialport,chardev=agent,name=agent)
        ;;
    arm64)
        # Debian's arm64 kernel has the HD-audio and i6300esb drivers; a Cortex-A72, as a
        # Raspberry Pi 4's.
        console=ttyAMA0
        machine=(qemu-system-aarch64 -M virt -cpu cortex-a72
            -device intel-hda -device hda-output,audiodev=snd,mixer=off
            -device i6300esb -watchdog-action reset
            -serial file:"$work/console-$boots.log"
            -device virtio-serial-pci -chardev pipe,id=agent,path="$work/agent"
            -device virtserialport,chardev=agent,name=agent)
        ;;
    esac
    "${machine[@]}" -accel tcg -smp 2 -m 1024 -nodefaults -no-user-config \
        -append "root=/dev/vda rw console=$console sysrq_always_enabled=1 panic=0 quiet $kernel_extra" \
        -kernel "$work/vmlinuz" -initrd "$work/initrd" \
        -drive file="$disk",format=raw,if=none,id=disk,cache=writeback -device virtio-blk-pci,drive=disk \
        "$@" \
        -audiodev wav,id=snd,path="$wav",out.frequency=44100,out.channels=2,out.format=s16 \
        -nic none -display none \
        -qmp unix:"$work/qmp.sock",server=on,wait=off &
    qemu=$!
    exec 3>"$work/agent.in" 4<"$work/agent.out"
    agent_up || { tail -n 30 "$work/console-$boots.log" >&2; return 1; }
}
# Waits for the agent to say it has started (a boot, or the boot after a reset).
agent_up() {
    local line
    while IFS= read -r -t 240 line <&4; do
        [ "$line" != AGENT-UP ] || return 0
    done
    echo "the board did not come up" >&2
    return 1
}
# Runs a shell command on the board; its output and status.
on_board() { # command
    local line
    printf '%s\n' "$*" >&3
    while IFS= read -r -t 120 line <&4; do
        case $line in
        *"AGENT-END "*) # after the output's last line, or after its unended end
            [ -z "${line%%AGENT-END *}" ] || printf '%s\n' "${line%%AGENT-END *}"
            return "${line##*AGENT-END }"
            ;;
        AGENT-UP) ;;
        *) printf '%s\n' "$line" ;;
        esac
    done
    echo "no answer from the board to: $*" >&2
    return 124
}
# Waits up to SECONDS for the player's status to report PLAYS plays.
plays_reached() { # plays seconds
    local waited=0 status
    while [ $waited -lt "$2" ]; do
        status=$(on_board systemctl show -P StatusText headless-player) || true
        case $status in
        *", play "*) [ "$(echo "$status" | sed -n 's/.*, play \([0-9][0-9]*\).*/\1/p')" -ge "$1" ] && return 0 ;;
        esac
        sleep 2
        waited=$((waited + 2))
    done
    echo "status after ${2} s: $status" >&2
    return 1
}
screen_shows_bars() { # what
    shots=$((shots + 1))
    rm -f "$work/screen.ppm"
    check qmp "$work/qmp.sock" screendump "{\"filename\": \"$work/screen.ppm\"}" >/dev/null
    cp "$work/screen.ppm" "$work/screen-$shots.ppm"
    if check bars "$work/screen.ppm"; then pass "$1: the bars fill the screen"; else fail "$1: no bars on the screen"; fi
}
# The WAV's length in seconds, as far as qemu has written it.
# qemu writes it only while the guest plays: it does not grow in a silence with no stream open.
wav_seconds() { awk -v bytes="$(stat -c %s "$wav")" 'BEGIN { printf "%.2f\n", (bytes - 44) / (44100 * 4) }'; }
# The plays of the tone in the WAV from second FROM: at least COUNT of about the clip's length,
# with the hold's silence (up to a few seconds) between them.
tone_plays() { # what from count
    local from=$2 count=$3 plays
    plays=$(check tones "$wav" $TONE "$from" | tail -n +2)
    [ -z "$plays" ] || printf '   tone at %s\n' "${plays//$'\n'/$'\n   tone at '}"
    if echo "$plays" | awk -v clip=$CLIP -v want="$count" '
        { if ($2 >= clip - 1.5 && $2 <= clip + 1) { if (n > 0) { gap = $1 - last; if (gap < 0.1 || gap > 8) bad = 1 } n++; last = $1 + $2 } }
        END { exit !(n >= want && !bad) }'; then
        pass "$1: the ${TONE} Hz tone, $count plays or more of ${CLIP} s with a silence between"
    else
        fail "$1: not $count plays of the ${TONE} Hz tone with silences between"
    fi
}
journal() { on_board journalctl -b -o cat -u headless-player --no-pager; }
# The plays the player's status counts now (0 before the first).
plays_now() {
    on_board systemctl show -P StatusText headless-player | sed -n 's/.*, play \([0-9][0-9]*\).*/\1/p'
}
# The format NAME switched to as the README says (moved whole over the looping file MEDIA names)
# and played: the switch said, two plays of it, its bars on the screen and its tone in the WAV.
play_format() { # name
    local from plays switched
    from=$(wav_seconds)
    switched=$(journal | grep -c '^Playing new content' || true)
    plays=$(plays_now) || true
    if ! on_board "install -m 0640 -g headless-player /srv/headless-player/formats/$1 /srv/headless-player/current.new && mv /srv/headless-player/current.new /srv/headless-player/current && sync"; then
        fail "$1: not moved in"
        return
    fi
    if ! plays_reached $((${plays:-0} + 3)) 300 || [ "$(journal | grep -c '^Playing new content' || true)" -le "$switched" ]; then
        fail "$1: not switched to and played"
        journal | tail -n 5 >&2 || true
        return
    fi
    screen_shows_bars "$1"
    tone_plays "$1" "$from" 1
}
if [ -n "${BOARD_ROUNDS:-}" ]; then
    rounds_run
    exit 0
fi
# virtio-gpu: the picture and sound, a '2', the watchdog.
boot "${first_screen[@]}"
say_time "virtio-gpu board up"
plays_reached 3 180 || fail "virtio-gpu: three plays not reached"
screen_shows_bars "virtio-gpu"
tone_plays "virtio-gpu" 0 2
said=$(journal) || true
echo "$said" | grep -E "Video output|No video|No sound|Error|frozen" || true
case $said in
*"Video output: kmssink"*) pass "virtio-gpu: the player chose kmssink" ;;
*) fail "virtio-gpu: kmssink was not chosen" ;;
esac
# The mode for the clip's own size (320x240), not the preferred 1920x1080: the one said, and the
# size of the screen's picture (the screendump above).
read -r mode_set mode_for mode_preferred < <(echo "$said" |
    sed -n 's/^Video output: kmssink .*, \([0-9]*x[0-9]*\) at .* (for \([0-9]*x[0-9]*\) at .* prefers \([0-9]*x[0-9]*\))$/\1 \2 \3/p' |
    head -n 1) || true
on_screen=$(head -n 2 "$work/screen-$shots.ppm" | tail -n 1 | tr ' ' x)
if [ "$mode_for" = 320x240 ] && [ "$mode_preferred" = 1920x1080 ] && [ "$mode_set" = "$on_screen" ] &&
    awk -v m="${mode_set:-0x0}" 'BEGIN { split(m, s, "x"); exit !(s[1] >= 320 && s[2] >= 240 && s[1] * s[2] < 1920 * 1080) }'; then
    pass "virtio-gpu: the mode $mode_set for the clip's 320x240, not the preferred $mode_preferred"
else
    fail "virtio-gpu: the mode ${mode_set:-unsaid} for ${mode_for:-unsaid} (preferred ${mode_preferred:-unsaid}), the screen's picture $on_screen"
fi
# The framework's ORC reads /proc/cpuinfo: the unit's own view of /proc has it.
if on_board 'nsenter -t "$(systemctl show -P MainPID headless-player)" -m grep -q "^processor" /proc/cpuinfo'; then
    pass "the player's /proc shows /proc/cpuinfo"
else
    fail "the player cannot read /proc/cpuinfo"
fi

if [ -n "$played" ]; then
    on_board "install -m 0640 -g headless-player /srv/headless-player/bars.ogg /srv/headless-player/current && echo MEDIA=/srv/headless-player/current >/etc/default/headless-player && systemctl restart headless-player"
    plays_reached 1 240 || fail "the format round's first clip did not play"
fi
for name in $played; do
    play_format "$name"
done
if [ -n "$played" ]; then
    say_time "formats played"
    journal | grep -E "^Missing|^No video|^No sound" || true
    on_board "echo MEDIA=/srv/headless-player/bars.ogg >/etc/default/headless-player && systemctl restart headless-player"
    plays_reached 1 240 || fail "bars.ogg: not played again after the formats"
fi

# A '2' ends both within a second or two of guest time.
before_stop=$(wav_seconds)
on_board 'echo 2 >/.go; cut -d" " -f1 /proc/uptime >/run/stop-written; sync'
# The unit's end, then the card's last buffers: the WAV no longer grows.
deadline=$((SECONDS + 60))
until [ "$(on_board 'systemctl show -P ActiveState headless-player')" = inactive ] || [ $SECONDS -ge $deadline ]; do
    sleep 0.5
done
until [ $SECONDS -ge $deadline ]; do
    grown=$(wav_seconds)
    sleep 0.5
    [ "$(wav_seconds)" != "$grown" ] || break
done
took=$(on_board 'awk -v at="$(cat /run/stop-written)" -v exit_us="$(systemctl show -P ExecMainExitTimestampMonotonic headless-player)" "BEGIN { printf \"%.1f\\n\", exit_us / 1e6 - at }"') || true
state=$(on_board 'systemctl show -P ActiveState headless-player') || true
if [ "$state" = inactive ] && awk -v took="$took" 'BEGIN { exit !(took >= 0 && took <= 2) }'; then
    pass "a '2' ended the player ${took} s after it was written (guest time)"
else
    fail "after a '2' the unit is $state, ended ${took} s after it"
fi
after_stop=$(wav_seconds)
sleep 5
later=$(wav_seconds)
left=$(check tones "$wav" $TONE "$after_stop" | tail -n +2)
# The card played at most what its buffers held after the '2', and nothing since.
if awk -v a="$before_stop" -v b="$after_stop" -v c="$later" 'BEGIN { exit !(b - a <= 2.5 && c - b < 0.5) }' &&
    [ -z "$left" ]; then
    pass "the sound stopped: $(awk -v a="$before_stop" -v b="$after_stop" 'BEGIN { print b - a }') s of it after the '2', none later"
else
    fail "the sound after the '2': from ${before_stop} s to ${after_stop} s, then ${later} s; tone: $(echo "$left" | tr '\n' ' ')"
fi
rm -f "$work/screen.ppm"
check qmp "$work/qmp.sock" screendump "{\"filename\": \"$work/screen.ppm\"}" >/dev/null
if check bars "$work/screen.ppm" >/dev/null; then fail "the bars stay on the screen after the '2'"; else pass "the picture is gone after the '2'"; fi

on_board 'echo 1 >/.go; sync; systemctl start headless-player'
plays_reached 1 120 || fail "not started again with '1'"
# The kernel frozen (a sysrq crash, no kdump, no reboot on panic): the watchdog resets the board.
if [ "$arch" = armhf ]; then
    echo "-- no watchdog on the $arch board (see docs/tests.md)"
else
if [ "$arch" = amd64 ]; then
    check qmp "$work/qmp.sock" human-monitor-command '{"command-line": "sendkey alt-sysrq-c"}' >/dev/null
else # no keyboard on virt: the agent writes the crash, which never answers
    printf '%s\n' 'echo c >/proc/sysrq-trigger' >&3
fi
say_time "kernel crashed"
if agent_up; then
    # Until the reset the frozen card repeats its last buffer: the plays are counted from the
    # new boot on.
    reset_from=$(wav_seconds)
    say_time "board reset"
    pass "the hardware watchdog reset the frozen board"
    plays_reached 2 180 || fail "no plays after the reset"
    screen_shows_bars "after the watchdog's reset"
    tone_plays "after the watchdog's reset" "$reset_from" 1
else
    fail "the frozen board was not reset"
fi
grep -q "Kernel panic\|sysrq: Trigger a crash" "$work/console-$boots.log" || true
fi

# A power cut while it loops: qemu killed. The next boot (on bochs-drm, its sound card coming
# late) plays, its files whole.
# The framework may write its registry anew at a start, so it is checked for its own header
# (a binary registry's magic number and version) rather than for the same bytes.
sums='sha256sum /srv/headless-player/bars.ogg /etc/default/headless-player /.go; head -c 10 /var/cache/headless-player/.cache/gstreamer-1.0/registry.*.bin | od -An -tx1'
before=$(on_board "$sums") || true
kill -KILL "$qemu"
wait "$qemu" 2>/dev/null || true
exec 3>&- 4<&-
say_time "power cut"
BOOT_EXTRA=modprobe.blacklist=$sound_module boot "${second_screen[@]}"
say_time "bochs-drm board up"
plays_reached 2 180 || fail "bochs-drm: no plays after the power cut"
after=$(on_board "$sums") || true
if [ "$before" = "$after" ] && echo "$after" | grep -q "c0 de f0 0d"; then
    pass "after the power cut the media, the settings and the registry are whole"
else
    fail "files changed by the power cut: $(diff <(echo "$before") <(echo "$after") | tr '\n' ' ')"
fi
screen_shows_bars "bochs-drm"
tone_plays "bochs-drm, its sound card come after the unit's start" 0 1
on_board 'journalctl -b -o short-monotonic --no-pager -u late-card -u headless-player | grep -E "Starting|Started|Finished|Video output"' || true
said=$(journal) || true
echo "$said" | grep -E "Video output|No video|No sound|Error|frozen" || true
on_board 'sync; systemctl poweroff' >/dev/null || true
timeout 120 tail --pid="$qemu" -f /dev/null || kill -KILL "$qemu"
wait "$qemu" 2>/dev/null || true
qemu=
exec 3>&- 4<&-
if e2fsck -fn "$disk" >"$work/fsck.log" 2>&1; then pass "the file system is clean"; else fail "the file system: $(tail -n 3 "$work/fsck.log")"; fi
say_time "done"

if [ $failures -gt 0 ]; then
    echo "$failures board checks failed" >&2
    exit 1
fi
echo "every board check passed"
