#!/usr/bin/env bash
# Frames on the emulated amd64 board (tests/system/board.sh's image and machine, two processors):
# a 1080p and a 720p H.264/AAC clip (SMPTE bars and a 1 kHz tone, made here) played once each by
# the installed player through its unit and by the framework's own player in the same guest
# (gst-launch-1.0 playbin into kmssink), first on a 1920x1080 screen, then on a screen whose
# preferred mode is 3840x2160 (virtio-gpu's EDID), there with the default mode and with
# VIDEO_MODE=preferred. For each play: the frames the video sink showed and dropped (its own
# counts: the player's closing line; fpsdisplaysink's around the peer's kmssink), the tone's
# dropouts in the board's WAV, the guest's CPU per frame (/proc/stat) and the player's main
# thread's CPU (the hold) from /proc. Prints one table row a play.
# Needs root, as board.sh does. Usage: bench/board_frames.sh PACKAGE_amd64.deb
# FRAMES_SCREENS (default "1920x1080 3840x2160") and FRAMES_PLAYERS (default "ours peer
# peer-bare"; set, the 4K screen plays ours alone; "ours-direct" is the player started from the
# shell as the peer is, outside its unit; "peer-counted" the peer's pipeline whose frames
# kmssink counts itself, as ours, bench/peer_counts.cpp) choose what runs: a package of an older
# version is measured with FRAMES_PLAYERS=ours. FRAMES_ROUNDS (default 1) plays the 1080p
# screen's players in turn that many times, each round begun by the next player, after one
# play of each clip that is not counted.
# (sourced by board.sh as its rounds: BOARD_ROUNDS names this file)
# board.sh's own names (group, wav, TONE, boot, on_board, check...) are used here as it sets them.
# shellcheck disable=SC2154
if [ -z "${BOARD_ROUNDS:-}" ]; then
    set -euo pipefail
    here=$(cd "$(dirname "$0")" && pwd)
    BOARD_ROUNDS=$here/board_frames.sh exec "$here/../tests/system/board.sh" "$@"
fi

# What the guest needs besides the board's image: gst-launch-1.0 for the peer.
# shellcheck disable=SC2034 # read by board.sh
rounds_packages=(gstreamer1.0-tools)
FRAMES_CLIP=10 # seconds, at 30 frames a second
FRAMES_SHOTS=${FRAMES_SHOTS:-} # a folder that keeps each play's screendump

# The clips and the guest's side of a play, put into the image's tree.
rounds_prepare() { # root
    local root=$1 size
    for size in 1920x1080 1280x720; do
        gst-launch-1.0 -q videotestsrc pattern=smpte num-buffers=$((FRAMES_CLIP * 30)) \
            ! video/x-raw,width=${size%x*},height=${size#*x},framerate=30/1 \
            ! x264enc speed-preset=ultrafast key-int-max=30 ! h264parse ! mp4mux name=mux \
            ! filesink location="$root/srv/headless-player/bars-$size.mp4" \
            audiotestsrc freq=$TONE volume=0.5 num-buffers=$((FRAMES_CLIP * 44100 / 1024)) samplesperbuffer=1024 \
            ! audioconvert ! avenc_aac ! aacparse ! mux.
        chgrp "$group" "$root/srv/headless-player/bars-$size.mp4"
        chmod 0640 "$root/srv/headless-player/bars-$size.mp4"
    done
    # The peer counted as ours is: kmssink's own counts, read by a program of the peer's pipeline.
    local triplet=x86_64-linux-gnu
    case $arch in arm64) triplet=aarch64-linux-gnu ;; armhf) triplet=arm-linux-gnueabihf ;; esac
    # shellcheck disable=SC2046 # the flags are words
    "$triplet-g++" -std=c++17 -O2 -o "$root/usr/local/bin/peer_counts" "$here/../../bench/peer_counts.cpp" \
        $(PKG_CONFIG_LIBDIR=/usr/lib/$triplet/pkgconfig pkg-config --cflags --libs gstreamer-1.0)
    # The unit starts only when a play asks.
    rm -f "$root/etc/systemd/system/multi-user.target.wants/headless-player.service"
    cat >"$root/usr/local/sbin/board-play" <<'PLAY'
#!/bin/sh
# board-play ours|ours-direct|peer|peer-counted|peer-bare CLIP [VIDEO_MODE]: one play of CLIP; one line of figures.
who=$1 clip=$2 mode=${3:-}
jiffies() { awk '/^cpu / { print $2 + $3 + $4 + $7 + $8 + $9, $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9 }' /proc/stat; }
# utime + stime of a /proc stat file (the command's name has no spaces), with no process started.
cpu_of() {
    read -r fields <"$1" 2>/dev/null || return 0
    set -- $fields
    shift 13
    echo $(($1 + $2))
}
# The main thread's CPU from 3 s to 10 s after FROM (uptime), as far as sampled: the steady part
# of the play, without the start and the shut-down.
window_sample() { # uptime main from (uptime's two decimals: in hundredths, as /proc's CPU)
    t=${1%.*}${1#*.} f=${3%.*}${3#*.}
    if [ "$t" -ge $((f + 300)) ] && [ "$t" -le $((f + 1000)) ]; then
        [ -n "$w_t0" ] || { w_t0=$t w_m0=$2; }
        w_t1=$t w_m1=$2
    fi
}
screen_mode() { grep -m1 'mode: "' /sys/kernel/debug/dri/0/state 2>/dev/null | sed 's/.*mode: "\([^"]*\)": \([0-9]*\).*/\1@\2/'; }
set -- $(jiffies)
busy0=$1 all0=$2
start=$(cut -d' ' -f1 /proc/uptime)
main=0 whole=0 seen= held_from= ticks=0 w_t0= w_m0= w_t1= w_m1=
case $who in
ours)
    printf 'MEDIA=%s\n' "$clip" >/etc/default/headless-player
    [ -z "$mode" ] || printf 'VIDEO_MODE=%s\n' "$mode" >>/etc/default/headless-player
    echo 0 >/.go
    sync
    systemctl start --no-block headless-player
    # The manager is asked only until playback has started (the unit is ready then): from
    # there on the play is watched through /proc alone, as the peer's is.
    player=
    while :; do
        state=$(systemctl show -P ActiveState headless-player)
        keeper=$(systemctl show -P MainPID headless-player)
        [ -n "$player" ] || player=$(cat /proc/"$keeper"/task/"$keeper"/children 2>/dev/null | cut -d' ' -f1)
        case $state in activating) ;; *) break ;; esac
        sleep 0.2
    done
    if [ -n "$player" ]; then
        # From here on the main thread holds.
        held_from=$(cpu_of /proc/"$player"/task/"$player"/stat)
        read -r playing _ </proc/uptime
        while [ -d /proc/"$player" ]; do
            m=$(cpu_of /proc/"$player"/task/"$player"/stat) && [ -n "$m" ] && main=$m
            read -r now _ </proc/uptime
            window_sample "$now" "$main" "$playing"
            w=$(cpu_of /proc/"$player"/stat) && [ -n "$w" ] && whole=$w
            ticks=$((ticks + 1))
            [ $((ticks % 10)) -ne 5 ] || seen=$(screen_mode) # the mode while it plays, every 2 s
            sleep 0.2
        done
    fi
    while [ "$(systemctl show -P ActiveState headless-player)" = deactivating ]; do sleep 0.2; done
    id=$(systemctl show -P InvocationID headless-player)
    said=$(journalctl -b -o cat _SYSTEMD_INVOCATION_ID="$id" --no-pager)
    counts=$(echo "$said" | sed -n 's/^Frames shown: \([0-9]*\), dropped: \([0-9]*\)\./\1 \2/p' | tail -n 1)
    echo "$said" | grep -m1 '^Video output'
    output=$(echo "$said" | grep -m1 '^Video output' | sed 's/.*, \([0-9]*x[0-9]*\) at \([0-9.]*\) Hz.*/\1@\2/')
    ;;
ours-direct)
    # The same program started from the shell as the peer is, outside the unit (as root, no
    # sandbox, no manager): what the service's setting costs, if anything.
    echo 0 >/.go
    /usr/bin/headless-player "$clip" >/run/ours.log 2>&1 &
    player=$!
    read -r playing _ </proc/uptime
    while [ -d /proc/$player ]; do
        m=$(cpu_of /proc/$player/task/$player/stat) && [ -n "$m" ] && main=$m
        read -r now _ </proc/uptime
        window_sample "$now" "$main" "$playing"
        w=$(cpu_of /proc/$player/stat) && [ -n "$w" ] && whole=$w
        ticks=$((ticks + 1))
        [ $((ticks % 10)) -ne 5 ] || seen=$(screen_mode) # the mode while it plays, every 2 s
        sleep 0.2
    done
    wait $player
    counts=$(sed -n 's/^Frames shown: \([0-9]*\), dropped: \([0-9]*\)\./\1 \2/p' /run/ours.log | tail -n 1)
    output=$(grep -m1 '^Video output' /run/ours.log | sed 's/.*, \([0-9]*x[0-9]*\) at \([0-9.]*\) Hz.*/\1@\2/')
    ;;
peer-counted)
    # The peer's pipeline, its frames counted by kmssink itself as ours are (bench/peer_counts.cpp).
    /usr/local/bin/peer_counts file://"$clip" virtio_gpu >/run/peer.log 2>&1 &
    player=$!
    read -r playing _ </proc/uptime
    while [ -d /proc/$player ]; do
        m=$(cpu_of /proc/$player/task/$player/stat) && [ -n "$m" ] && main=$m
        read -r now _ </proc/uptime
        window_sample "$now" "$main" "$playing"
        w=$(cpu_of /proc/$player/stat) && [ -n "$w" ] && whole=$w
        ticks=$((ticks + 1))
        [ $((ticks % 10)) -ne 5 ] || seen=$(screen_mode) # the mode while it plays, every 2 s
        sleep 0.2
    done
    wait $player
    counts=$(sed -n 's/^Frames shown: \([0-9]*\), dropped: \([0-9]*\)\./\1 \2/p' /run/peer.log | tail -n 1)
    output=-
    ;;
peer | peer-bare)
    kms='kmssink driver-name=virtio_gpu force-modesetting=true'
    sink=$kms
    # The parser takes the inner sink's description with its spaces escaped.
    [ "$who" = peer-bare ] ||
        sink="fpsdisplaysink text-overlay=false fps-update-interval=100 video-sink=\\\"kmssink\\ driver-name=virtio_gpu\\ force-modesetting=true\\\""
    gst-launch-1.0 -v playbin uri=file://"$clip" video-sink="$sink" >/run/peer.log 2>&1 &
    player=$!
    read -r playing _ </proc/uptime
    while [ -d /proc/$player ]; do
        m=$(cpu_of /proc/$player/task/$player/stat) && [ -n "$m" ] && main=$m
        read -r now _ </proc/uptime
        window_sample "$now" "$main" "$playing"
        w=$(cpu_of /proc/$player/stat) && [ -n "$w" ] && whole=$w
        ticks=$((ticks + 1))
        [ $((ticks % 10)) -ne 5 ] || seen=$(screen_mode) # the mode while it plays, every 2 s
        sleep 0.2
    done
    wait $player
    counts=$(sed -n 's/.*last-message = rendered: \([0-9]*\), dropped: \([0-9]*\),.*/\1 \2/p' /run/peer.log | tail -n 1)
    output=-
    ;;
esac
end=$(cut -d' ' -f1 /proc/uptime)
set -- $(jiffies)
echo "PLAY who=$who clip=${clip##*/} video_mode=${mode:-default} said_mode=${output:--} screen_mode=${seen:--}" \
    "shown=$(echo "$counts" | cut -d' ' -f1) dropped=$(echo "$counts" | cut -d' ' -f2) seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')" \
    "guest_busy=$(( $1 - busy0 )) guest_all=$(( $2 - all0 )) process=$whole main_thread=$main main_from_playing=$((main - ${held_from:-0}))" \
    "main_3_to_10_s=$(awk -v t0="$w_t0" -v t1="$w_t1" -v m0="$w_m0" -v m1="$w_m1" 'BEGIN { if (t1 > t0) printf "%.1f", 100 * (m1 - m0) / (t1 - t0); else print "-" }')"
PLAY
    chmod 0755 "$root/usr/local/sbin/board-play"
}

# One play on the board: its figures and the tone's plays in the WAV it wrote meanwhile.
frames_play() { # screen who clip [video-mode]
    local screen=$1 from line tones
    shift
    from=$(wav_seconds)
    # The screen as qemu shows it, 8 s into the play: its size is the mode set.
    rm -f "$work/play.ppm"
    (sleep 8 && check qmp "$work/qmp.sock" screendump "{\"filename\": \"$work/play.ppm\"}" >/dev/null) &
    said=$(on_board /usr/local/sbin/board-play "$1" "/srv/headless-player/$2" "${3:-}") || true
    line=$(echo "$said" | grep '^PLAY') || true
    wait $! || true
    shown_size=$(head -c 20 "$work/play.ppm" 2>/dev/null | tr '\n' ' ' | awk '{ print $2 "x" $3 }')
    [ -z "$FRAMES_SHOTS" ] || cp "$work/play.ppm" "$FRAMES_SHOTS/$screen-$1-${2%.mp4}${3:+-$3}.ppm" 2>/dev/null || true
    tones=$(check tones "$wav" $TONE "$from" | tail -n +2)
    echo "$line screendump=$shown_size" | awk -v screen="$screen" -v clip=$FRAMES_CLIP -v tones="$(echo "$tones" | awk 'NF == 2 { n++; s += $2 } END { printf "%d %.2f", n, s }')" '
        {
            for (i = 2; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
            split(tones, t, " ")
            printf "| %s | %s | %s | %s | %s | %s | %s | %.1f | %s | %.1f | %d | %.2f | %.1f | %.2f | %.1f | %s | %s |\n",
                screen, f["who"], f["clip"], f["video_mode"], f["said_mode"], f["screen_mode"] " / " f["screendump"], f["shown"], f["shown"] / clip,
                f["dropped"], f["dropped"] / clip, (t[1] > 0 ? t[1] - 1 : 0), t[2], f["seconds"],
                (f["shown"] > 0 ? f["guest_busy"] / 100 / f["shown"] * 1000 : 0), (f["seconds"] > 0 ? f["main_thread"] / f["seconds"] : 0),
                (f["who"] == "ours" ? f["main_from_playing"] / 100 : "-"), f["main_3_to_10_s"]
        }'
    echo "   $line"
    echo "$said" | grep '^Video output' | sed 's/^/   /' || true
}

rounds_run() {
    local who round turn players
    echo "| screen | player | clip | VIDEO_MODE | Video output: mode | screen's mode (debugfs) / screendump 8 s in | shown | shown/s (of 10 s) | dropped | dropped/s | tone dropouts | tone s | play s (guest) | guest CPU ms/frame | main thread CPU % | main thread CPU s from playback on | main thread CPU %, 3-10 s in |"
    echo "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |"
    for screen in ${FRAMES_SCREENS:-1920x1080 3840x2160}; do
        boot -vga none -device virtio-gpu-pci,edid=on,xres=${screen%x*},yres=${screen#*x}
        say_time "$screen board up"
        on_board 'mountpoint -q /sys/kernel/debug || mount -t debugfs none /sys/kernel/debug' || true
        if [ "$screen" = 1920x1080 ]; then
            # The board's first play after its boot is the slowest (caches cold, the boot's own
            # jobs still running): one of each clip first, not counted, and each round begins
            # with the next player, so that no player is always the first.
            read -r -a players <<<"${FRAMES_PLAYERS:-ours peer peer-bare}"
            frames_play "$screen" "${players[0]}" bars-1920x1080.mp4 >/dev/null
            frames_play "$screen" "${players[0]}" bars-1280x720.mp4 >/dev/null
            for round in $(seq 0 $((${FRAMES_ROUNDS:-1} - 1))); do
                for turn in $(seq 0 $((${#players[@]} - 1))); do
                    who=${players[$(((round + turn) % ${#players[@]}))]}
                    frames_play "$screen" "$who" bars-1920x1080.mp4
                    frames_play "$screen" "$who" bars-1280x720.mp4
                done
            done
        else
            frames_play "$screen" ours bars-1920x1080.mp4
            frames_play "$screen" ours bars-1920x1080.mp4 preferred
            [ -n "${FRAMES_PLAYERS:-}" ] || frames_play "$screen" peer bars-1920x1080.mp4
        fi
        on_board 'sync; systemctl poweroff' >/dev/null || true
        timeout 120 tail --pid="$qemu" -f /dev/null || kill -KILL "$qemu"
        wait "$qemu" 2>/dev/null || true
        qemu=
        exec 3>&- 4<&-
    done
    say_time "done"
}
