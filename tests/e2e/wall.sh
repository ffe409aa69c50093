#!/usr/bin/env bash
# A wall of three screens on real processes: a leader and two followers, each in a network
# namespace of its own on a bridge in one more, 10.231.0.0/24; no address outside them. Each
# follower's own clock runs fast or slow (libfaketime's rate on the time of day, which the wall's
# clocks count on). Every screen plays a 5 s clip in loop mode into a fake sink that renders on
# the clock and writes each frame's time on the machine's own clock; a frame is compared across
# the screens that showed it in the same play.
#
#   wall.sh test PLAYER DIR        join, the leader's absence and return, '2' per screen
#   wall.sh measure PLAYER DIR SECONDS PPM [--no-sync]
#                                  prints "frames median p99 worst" (ms) over a run that long
# DIR is a scratch directory; the clip is made there. Needs root for the namespaces.
# WALL_SAME_RATE=1 runs every clock at the machine's rate: libfaketime cannot be preloaded into
# a player built with the sanitizers (it recurses into their clock_gettime and hangs), nor into
# one of another architecture. WALL_EMULATOR runs the players under an emulator, and
# WALL_PLAYER_ENV (NAME=VALUE words) gives them an environment of their own (the target's
# plug-ins) where the tools that make the clip have the host's.
set -euo pipefail
what=$1 player=$2 dir=$3
faketime_lib=
for lib in /usr/lib/*/faketime/libfaketimeMT.so.1; do [ -e "$lib" ] && faketime_lib=$lib; done
[ -n "$faketime_lib" ] || { echo "wall: libfaketime is not installed" >&2; exit 1; }
if ! ip netns add "hpw-probe-$$" 2>/dev/null; then
    echo "wall: network namespaces cannot be made here (not root?)" >&2
    exit 77
fi
ip netns del "hpw-probe-$$"

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
clip=$dir/clip.webm
period=7000000000 # the clip's 5 s and the hold's 2, nanoseconds
[ -s "$clip" ] || gst-launch-1.0 -q videotestsrc num-buffers=125 pattern=ball \
    ! video/x-raw,width=160,height=120,framerate=25/1 ! vp8enc deadline=1 ! webmmux ! filesink location="$clip"

prefix=hpw-$$
pids=() screen_pid=()
# A command in one of the wall's network namespaces. Only the network namespace is entered:
# `ip netns exec` and `ip -n` also remount / and /sys, which a plain chroot (its / no mount
# point) refuses, and nothing here needs them.
in_ns() { # namespace command...
    local ns=$1
    shift
    nsenter --net="/run/netns/$ns" "$@"
}
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    # libfaketime's shared memory is its process's to remove, and a player killed or ended with
    # _exit leaves it behind.
    for pid in "${pids[@]}"; do rm -f "/dev/shm/faketime_shm_$pid" "/dev/shm/sem.faketime_sem_$pid"; done
    for ns in br 0 1 2; do ip netns del "$prefix-$ns" 2>/dev/null || true; done
}
trap cleanup EXIT
ip netns add "$prefix-br"
in_ns "$prefix-br" ip link add wall type bridge
in_ns "$prefix-br" ip link set wall up
for i in 0 1 2; do
    ip netns add "$prefix-$i"
    in_ns "$prefix-br" ip link add "v$i" type veth peer name eth0 netns "$prefix-$i"
    in_ns "$prefix-br" ip link set "v$i" master wall up
    in_ns "$prefix-$i" ip addr add "10.231.0.$((i + 1))/24" dev eth0
    in_ns "$prefix-$i" ip link set eth0 up
    in_ns "$prefix-$i" ip link set lo up
done
leader_address=10.231.0.1 port=5637

# screen I RATE SYNC: starts screen I (0 the leader) with its clock running at RATE; its pid
# goes into screen_pid[I], its frames into DIR/frames.I, its lines into DIR/out.I.
screen() {
    local i=$1 rate=$2 sync=$3 settings=()
    if [ "$sync" = yes ] && [ "$i" = 0 ]; then
        settings=(WALL_FOLLOWERS=10.231.0.0/24 "WALL_PORT=$port")
    elif [ "$sync" = yes ]; then
        settings=("WALL_LEADER=$leader_address" "WALL_PORT=$port")
    fi
    # Only the time of day runs at the rate: GStreamer's waits hang on a faked monotonic clock.
    [ "${WALL_SAME_RATE:-0}" = 1 ] || settings+=(LD_PRELOAD="$faketime_lib" FAKETIME="+0 x$rate" FAKETIME_DONT_FAKE_MONOTONIC=1)
    echo 1 >"$dir/go.$i"
    # nsenter itself, not in_ns, so that the pid is the player's (nsenter and env exec it).
    # shellcheck disable=SC2086
    nsenter --net="/run/netns/$prefix-$i" env ${WALL_PLAYER_ENV:-} "${settings[@]}" HEADLESS_PLAYER_CONTROL_FILE="$dir/go.$i" \
        HEADLESS_PLAYER_FRAME_TRACE="$dir/frames.$i" ${WALL_EMULATOR:-} "$player" "$clip" >>"$dir/out.$i" 2>&1 </dev/null &
    pids+=($!)
    screen_pid[i]=$!
}

# The frames of FILES shown between machine seconds FROM and TO (0 and a large one for all),
# keyed by the play they belong to: with sync, the wall's start of the play (the clock less the
# frame's time, to the nearest period); without, the screen's count of plays. Prints the spread
# of each frame's render times across the screens that showed it, in milliseconds.
spread() { # sync from to files...
    local sync=$1 from=$2 to=$3
    shift 3
    awk -v period=$period -v sync="$sync" -v from="$from" -v to="$to" '
        FNR == 1 { plays = 0; last = "" }
        $1 == "frame" {
            if ($4 != last) { plays++; last = $4 }
            if ($5 < from * 1e9 || $5 > to * 1e9) next
            key = (sync == "yes" ? int(($3 - $2) / period + 0.5) : plays) " " $2
            shown[FILENAME, key] = $5; keys[key] = 1; screens[FILENAME] = 1
        }
        END {
            for (key in keys) {
                lo = ""; hi = ""; n = 0
                for (s in screens) if ((s, key) in shown) {
                    v = shown[s, key]; n++
                    if (lo == "" || v < lo) lo = v
                    if (hi == "" || v > hi) hi = v
                }
                if (n == 3) printf "%.3f\n", (hi - lo) / 1e6
            }
        }' "$@"
}

# "frames median p99 worst" of a list of spreads.
figures() {
    sort -g | awk '{ v[NR] = $1 } END {
        if (NR == 0) { print "0 - - -"; exit }
        printf "%d %.3f %.3f %.3f\n", NR, v[int((NR + 1) / 2)], v[int(NR * 0.99 + 0.999)], v[NR] }'
}

# The largest step, in milliseconds, by which a screen's frames came off their media times
# within one play: a jump of its clock shows as one.
largest_jump() { # file
    awk '$1 == "frame" { if ($4 == base) { d = ($5 - machine) - ($2 - pts); if (d < 0) d = -d; if (d > worst) worst = d }
                         base = $4; machine = $5; pts = $2 }
         END { printf "%.3f\n", worst / 1e6 }' "$1"
}

machine_now() { awk '{ print $1 }' /proc/uptime; } # the kernel's monotonic clock, in seconds

fail() { echo "wall: $*" >&2; for i in 0 1 2; do echo "--- screen $i" >&2; cat "$dir/out.$i" >&2 || true; done; exit 1; }

rm -f "$dir"/frames.* "$dir"/out.* "$dir"/go.*
case $what in
measure)
    seconds=$4 ppm=$5 sync=yes
    [ "${6:-}" = --no-sync ] && sync=no
    fast=$(awk -v p="$ppm" 'BEGIN { printf "%.6f", 1 + p / 1e6 }')
    slow=$(awk -v p="$ppm" 'BEGIN { printf "%.6f", 1 - p / 1e6 }')
    screen 0 1 $sync; screen 1 "$fast" $sync; screen 2 "$slow" $sync
    sleep "$seconds"
    spread $sync 0 1e12 "$dir"/frames.? | figures
    ;;
test)
    # 1000 ppm apart, ten times a board's crystal, so that a run of seconds would show drift.
    screen 0 1 yes; screen 1 1.001 yes
    sleep 10
    screen 2 0.999 yes # boots late: joins the play in progress
    sleep 8
    joined=$(machine_now)
    sleep 9
    before_absence=$(machine_now)
    kill -9 "${screen_pid[0]}" # powered off
    wait "${screen_pid[0]}" 2>/dev/null || true
    sleep 9
    screen 0 1 yes # back
    sleep 16
    back=$(machine_now)
    sleep 8
    end=$(machine_now)

    read -r frames median p99 worst < <(spread yes "$joined" "$before_absence" "$dir"/frames.? | figures)
    echo "wall: joined, all three: $frames frames, spread median $median ms, p99 $p99 ms, worst $worst ms"
    [ "$frames" -ge 120 ] || fail "only $frames frames shown by all three screens after the join"
    awk -v m="$median" -v w="$worst" 'BEGIN { exit !(m < 5 && w < 40) }' || fail "not in sync after the join"
    read -r frames median p99 worst < <(spread yes "$back" "$end" "$dir"/frames.? | figures)
    echo "wall: the leader back: $frames frames, spread median $median ms, p99 $p99 ms, worst $worst ms"
    [ "$frames" -ge 80 ] || fail "only $frames frames shown by all three screens after the leader's return"
    awk -v m="$median" -v w="$worst" 'BEGIN { exit !(m < 5 && w < 40) }' || fail "not in sync after the leader's return"
    for i in 1 2; do
        jump=$(largest_jump "$dir/frames.$i")
        echo "wall: follower $i: largest step within a play $jump ms"
        awk -v j="$jump" 'BEGIN { exit !(j < 40) }' || fail "follower $i jumped by $jump ms in a play"
        [ "$(grep -c 'does not answer' "$dir/out.$i")" = 1 ] || fail "follower $i did not say once that the leader went away"
        [ "$(grep -c 'answers: this screen plays on' "$dir/out.$i")" = 2 ] || fail "follower $i did not say both times that the leader answers"
    done
    # Each screen obeys its own control file: a '2' stops that one, the others play on.
    echo 2 >"$dir/go.1"
    for _ in $(seq 50); do kill -0 "${screen_pid[1]}" 2>/dev/null || break; sleep 0.1; done
    kill -0 "${screen_pid[1]}" 2>/dev/null && fail "follower 1 did not stop at its '2'"
    wait "${screen_pid[1]}" || fail "follower 1 did not end with success"
    kill -0 "${screen_pid[2]}" 2>/dev/null || fail "follower 2 stopped with follower 1"
    echo "wall: passed"
    ;;
*) echo "usage: wall.sh test|measure PLAYER DIR [SECONDS PPM [--no-sync]]" >&2; exit 2 ;;
esac
