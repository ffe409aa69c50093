#!/usr/bin/env bash
# A wall of three screens on real processes: a leader and two followers, each in a network
# namespace of its own on a bridge in one more, 10.231.0.0/24; no address outside them. Each
# screen's clocks run fast or slow (WALL_CLOCK_LIBRARY, preloaded, runs every clock the C library
# reads at a rate, the framework's waits with it; each frame's line has the screen's own clock
# beside the machine's, so the rate is measured, not taken on trust). Every screen plays a 5 s clip in loop mode into a fake sink that renders on
# the clock and writes each frame's time on the machine's own clock, beside a real X sink that
# shows the same frames on one Xvfb (where there is one and the players are the host's); a frame
# is compared across the screens that showed it in the same play.
#
#   wall.sh test PLAYER DIR STRANGER
#                                  join, the leader's absence and return, a stranger answering
#                                  the followers' clock requests all along, steps of each
#                                  screen's time of day, '2' per screen
#   wall.sh switch PLAYER DIR      new content copied to each screen's own media path at moments
#                                  apart, its time kept: every screen takes it at one start
#   wall.sh measure PLAYER DIR SECONDS PPM [--no-sync]
#                                  prints "frames median p99 worst" (ms) over a run that long,
#                                  the leader PPM fast, followers PPM slow and PPM/2 fast, then
#                                  "rates A B C" (ppm, as measured)
# DIR is a scratch directory; the clip is made there. Needs root for the namespaces.
# WALL_SAME_RATE=1 runs every clock at the machine's rate (a player built with the sanitizers,
# whose own clock_gettime the library would have to come before, or one of another
# architecture); the steps of the time of day are made all the same. WALL_EMULATOR runs the players under an emulator, and
# WALL_PLAYER_ENV (NAME=VALUE words) gives them an environment of their own (the target's
# plug-ins) where the tools that make the clip have the host's; WALL_DISPLAY_ENV (the same) the
# plug-in path that has the X sink.
set -euo pipefail
what=$1 player=$2 dir=$3 stranger=${4:-} step_lib=${WALL_CLOCK_LIBRARY:-}
[ -e "$step_lib" ] || { echo "wall: WALL_CLOCK_LIBRARY names no library" >&2; exit 1; }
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
pids=() screen_pid=() media=()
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
    for ns in br 0 1 2 s; do ip netns del "$prefix-$ns" 2>/dev/null || true; done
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
# The stranger's own namespace on the bridge, 10.231.0.9.
ip netns add "$prefix-s"
in_ns "$prefix-br" ip link add vs type veth peer name eth0 netns "$prefix-s"
in_ns "$prefix-br" ip link set vs master wall up
in_ns "$prefix-s" ip addr add 10.231.0.9/24 dev eth0
in_ns "$prefix-s" ip link set eth0 up
leader_address=10.231.0.1 port=5637

# One X server for every screen's real sink, on a display number it finds free; the screens
# reach it by its socket in /tmp (its abstract one is the root namespace's).
display=
if command -v Xvfb >/dev/null && [ -z "${WALL_EMULATOR:-}" ]; then
    rm -f "$dir/display"
    Xvfb -displayfd 3 -nolisten tcp -screen 0 640x480x24 3>"$dir/display" >"$dir/out.x" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do [ -s "$dir/display" ] && break; sleep 0.1; done
    [ -s "$dir/display" ] && display=:$(head -n1 "$dir/display")
fi

# screen I RATE SYNC [STEP AFTER]: starts screen I (0 the leader) with its clock running at
# RATE, its time of day stepped by STEP seconds AFTER seconds from its start; its pid goes into
# screen_pid[I], its frames into DIR/frames.I, its lines into DIR/out.I.
screen() {
    local i=$1 rate=$2 sync=$3 step=${4:-} settings=()
    if [ "$sync" = yes ] && [ "$i" = 0 ]; then
        settings=(WALL_FOLLOWERS=10.231.0.0/24 "WALL_PORT=$port")
    elif [ "$sync" = yes ]; then
        settings=("WALL_LEADER=$leader_address" "WALL_PORT=$port")
    fi
    [ -n "$step" ] && settings+=("WALL_CLOCK_STEP=$step" "WALL_CLOCK_STEP_AFTER=$5")
    [ -n "${switch_margin:-}" ] && settings+=("WALL_SWITCH_MARGIN=$switch_margin")
    [ "${WALL_SAME_RATE:-0}" = 1 ] || settings+=("WALL_CLOCK_RATE=$rate" "WALL_CLOCK_ORIGIN=$origin")
    if [ "${WALL_SAME_RATE:-0}" != 1 ] || [ -n "$step" ]; then settings+=("LD_PRELOAD=$step_lib"); fi
    # shellcheck disable=SC2206 # WALL_DISPLAY_ENV: NAME=VALUE words, the X sink's plug-in path
    [ -z "$display" ] || settings+=("DISPLAY=$display" HEADLESS_PLAYER_FRAME_TRACE_BESIDE=ximagesink ${WALL_DISPLAY_ENV:-})
    echo 1 >"$dir/go.$i"
    # nsenter itself, not in_ns, so that the pid is the player's (nsenter and env exec it).
    # shellcheck disable=SC2086
    nsenter --net="/run/netns/$prefix-$i" env ${WALL_PLAYER_ENV:-} "${settings[@]}" HEADLESS_PLAYER_CONTROL_FILE="$dir/go.$i" \
        HEADLESS_PLAYER_FRAME_TRACE="$dir/frames.$i" ${WALL_EMULATOR:-} "$player" "${media[i]:-$clip}" >>"$dir/out.$i" 2>&1 </dev/null &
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
largest_jump() { # file [from to]
    awk -v from="${2:-0}" -v to="${3:-1e12}" '$1 == "frame" { if ($4 == base && $5 >= from * 1e9 && $5 <= to * 1e9) { d = ($5 - machine) - ($2 - pts); if (d < 0) d = -d; if (d > worst) worst = d }
                         base = $4; machine = $5; pts = $2 }
         END { printf "%.3f\n", worst / 1e6 }' "$1"
}

# FILE's own clock's rate against the machine's, in ppm, over its frames between machine seconds
# FROM and TO (one run of the player: each run's clocks start at the machine's time).
measured_rate() { # file from to
    awk -v from="$2" -v to="$3" '$1 == "frame" && $5 >= from * 1e9 && $5 <= to * 1e9 {
            if (m0 == "") { m0 = $5; o0 = $6 }
            m1 = $5; o1 = $6 }
        END { if (m1 == m0) print "none"; else printf "%+.1f\n", ((o1 - o0) / (m1 - m0) - 1) * 1e6 }' "$1"
}

# Fails unless FILE's clock ran at RATE (within 5 ppm) between FROM and TO.
rate_applied() { # file rate from to
    local measured
    measured=$(measured_rate "$1" "$3" "$4")
    echo "wall: $(basename "$1")'s own clock: $measured ppm against the machine's"
    awk -v m="$measured" -v r="$2" 'BEGIN { exit !(m != "none" && (m - (r - 1) * 1e6) ^ 2 < 25) }' ||
        fail "$(basename "$1")'s clock ran at $measured ppm, not at x$2"
}

machine_now() { awk '{ print $1 }' /proc/uptime; } # the kernel's monotonic clock, in seconds
# Where every screen's clocks start their rates, machine nanoseconds: a screen started again
# goes on from where its clocks were. (Not printf "%d": mawk's stops at 2^31, 2 s after boot,
# which put a screen's clocks seconds off the machine's.)
origin=$(awk '{ printf "%.0f", $1 * 1e9 }' /proc/uptime)

fail() { echo "wall: $*" >&2; for i in 0 1 2; do echo "--- screen $i" >&2; cat "$dir/out.$i" >&2 || true; done; exit 1; }

# Waits up to SECONDS for COMMAND to succeed, looking ten times a second.
wait_for() { # seconds what command...
    local tries=$(($1 * 10)) what=$2
    shift 2
    until "$@"; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || fail "no $what within the wait"
        sleep 0.1
    done
}

rm -f "$dir"/frames.* "$dir"/out.* "$dir"/go.* "$dir"/media.*
case $what in
measure)
    seconds=$4 ppm=$5 sync=yes
    [ "${6:-}" = --no-sync ] && sync=no
    fast=$(awk -v p="$ppm" 'BEGIN { printf "%.6f", 1 + p / 1e6 }')
    slow=$(awk -v p="$ppm" 'BEGIN { printf "%.6f", 1 - p / 1e6 }')
    half=$(awk -v p="$ppm" 'BEGIN { printf "%.6f", 1 + p / 2e6 }')
    screen 0 "$fast" $sync; screen 1 "$slow" $sync; screen 2 "$half" $sync
    sleep "$seconds"
    spread $sync 0 1e12 "$dir"/frames.? | figures
    echo "rates $(for i in 0 1 2; do measured_rate "$dir/frames.$i" 0 1e12; done | tr '\n' ' ')"
    ;;
test)
    # The leader 500 ppm fast, the followers 1000 ppm fast and slow: ten times a board's crystal,
    # so that a run of seconds would show drift.
    # The step library steps the time of day as a program reads it (date(1): the host's, so
    # only where the players are the host's too).
    if [ -z "${WALL_EMULATOR:-}" ]; then
        stepped=$(LD_PRELOAD="$step_lib" WALL_CLOCK_STEP=-60 WALL_CLOCK_STEP_AFTER=0 date +%s)
        [ $(($(date +%s) - stepped)) -ge 59 ] || fail "the step library does not step the time of day"
    fi
    # Each screen's time of day steps by a minute, forward or back, in the windows the spread is
    # measured in: the wall's clock counts on none of them, so nothing shows.
    screen 0 1.0005 yes 60 20; screen 1 1.001 yes -60 22
    sleep 10
    screen 2 0.999 yes 60 14 # boots late: joins the play in progress
    # From here to the end a stranger answers both followers' clock requests, 500 ms ahead of
    # the leader, on every UDP port in their namespaces (each holds one player and nothing else).
    targets=()
    for i in 1 2; do
        for _ in $(seq 100); do
            ports=$(in_ns "$prefix-$i" ss -Huan | awk '{ n = split($4, a, ":"); print a[n] }')
            [ -n "$ports" ] && break
            sleep 0.1
        done
        [ -n "$ports" ] || fail "follower $i holds no UDP port"
        for p in $ports; do targets+=("10.231.0.$((i + 1)):$p"); done
    done
    # shellcheck disable=SC2086
    # nsenter itself, not in_ns, so that the pid is the stranger's.
    # Under an emulator it is the target's program, with the target's plug-in registry.
    nsenter --net="/run/netns/$prefix-s" env ${WALL_PLAYER_ENV:-} ${WALL_EMULATOR:-} "$stranger" "$leader_address" "$port" 500 46 "${targets[@]}" >"$dir/out.s" 2>&1 &
    pids+=($!) stranger_pid=$!
    sleep 8
    joined=$(machine_now)
    sleep 9
    before_absence=$(machine_now)
    kill -9 "${screen_pid[0]}" # powered off
    wait "${screen_pid[0]}" 2>/dev/null || true
    sleep 9
    screen 0 1.0005 yes -60 18 # back
    sleep 16
    back=$(machine_now)
    sleep 8
    end=$(machine_now)

    # The stranger answered 500 ms ahead all through both windows: a follower that took its
    # answers would put the median spread there.
    wait "$stranger_pid" || true
    grep -q '^wall_stranger: [1-9][0-9]* answers sent' "$dir/out.s" || fail "the stranger sent no answers: $(cat "$dir/out.s")"
    if [ "${WALL_SAME_RATE:-0}" != 1 ]; then
        rate_applied "$dir/frames.0" 1.0005 "$joined" "$before_absence"
        rate_applied "$dir/frames.1" 1.001 "$joined" "$end"
        rate_applied "$dir/frames.2" 0.999 "$joined" "$end"
    fi
    read -r frames median p99 worst < <(spread yes "$joined" "$before_absence" "$dir"/frames.? | figures)
    echo "wall: joined, all three: $frames frames, spread median $median ms, p99 $p99 ms, worst $worst ms"
    [ "$frames" -ge 120 ] || fail "only $frames frames shown by all three screens after the join"
    awk -v m="$median" -v w="$worst" 'BEGIN { exit !(m < 5 && w < 40) }' || fail "not in sync after the join"
    read -r frames median p99 worst < <(spread yes "$back" "$end" "$dir"/frames.? | figures)
    echo "wall: the leader back: $frames frames, spread median $median ms, p99 $p99 ms, worst $worst ms"
    [ "$frames" -ge 80 ] || fail "only $frames frames shown by all three screens after the leader's return"
    awk -v m="$median" -v w="$worst" 'BEGIN { exit !(m < 5 && w < 40) }' || fail "not in sync after the leader's return"
    if [ -n "$display" ]; then
        echo "wall: each screen showed its frames on $display too"
        ! grep 'Cannot show the traced frames' "$dir"/out.? || fail "a screen had no X sink beside its trace"
    fi
    for i in 0 1 2; do
        # The steps changed no file: a switch of content or a stall said would be untrue.
        ! grep -E 'Playing new content|stalled' "$dir/out.$i" || fail "screen $i said the above with its time of day stepped"
    done
    for i in 1 2; do
        jump=$(largest_jump "$dir/frames.$i")
        echo "wall: follower $i: largest step within a play $jump ms"
        awk -v j="$jump" 'BEGIN { exit !(j < 40) }' || fail "follower $i jumped by $jump ms in a play"
        [ "$(grep -c 'from 10.231.0.9, not the leader' "$dir/out.$i")" = 1 ] || fail "follower $i did not say once that a stranger answers"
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
switch)
    # The new clip: 3 s of another picture, so its plays (5 s apart) tell themselves from the
    # old ones (7 s) by their start and their last frame.
    new=$dir/new.webm
    [ -s "$new" ] || gst-launch-1.0 -q videotestsrc num-buffers=75 pattern=smpte \
        ! video/x-raw,width=160,height=120,framerate=25/1 ! vp8enc deadline=1 ! webmmux ! filesink location="$new"
    for i in 0 1 2; do
        media[i]=$dir/media.$i.webm
        cp -p "$clip" "${media[i]}"
    done
    # The margin an owner sets for the slowest screen to have its copy, see it settle and try it:
    # three players built with the sanitizers on two busy cores have needed more than the
    # default 6 s.
    switch_margin=12
    screen 0 1.0005 yes; screen 1 1.001 yes; screen 2 0.999 yes
    in_sync() { grep -q 'answers: this screen plays on' "$dir/out.1" && grep -q 'answers: this screen plays on' "$dir/out.2"; }
    wait_for 60 "sync of the followers" in_sync
    # As a sync tool copies: the file's time kept, each copy renamed into place, the screens'
    # copies 0.6 s apart.
    touch -d "@$(date +%s.%N)" "$new"
    for i in 0 1 2; do
        cp -p "$new" "$dir/.copy.$i"
        mv -f "$dir/.copy.$i" "${media[i]}"
        [ "$i" = 2 ] || sleep 0.6
    done
    # Per play (the wall's start, on every screen the same): its last frame, 4.96 s the old clip
    # and 2.96 s the new, and the machine's times of its first and last frame shown. A play is
    # whole once the next has begun.
    plays() { awk '$1 == "frame" { if (!($4 in last) || $2 > last[$4]) last[$4] = $2; if (!($4 in first_at) || $5 < first_at[$4]) first_at[$4] = $5; if ($5 > last_at[$4]) last_at[$4] = $5 }
        END { for (b in last) print b, last[b], first_at[b], last_at[b] }' "$1" | sort -n | sed '$d'; }
    switched() { for i in 0 1 2; do plays "$dir/frames.$i" | awk '$2 < 3500000000 { n++ } END { exit !n }' || return 1; done; }
    wait_for 90 "whole play of the new clip on every screen" switched
    starts=()
    for i in 0 1 2; do
        plays "$dir/frames.$i" >"$dir/plays.$i"
        starts[i]=$(awk '$2 < 3500000000 { print $1; exit }' "$dir/plays.$i")
        [ -n "${starts[i]}" ] || fail "screen $i showed no play of the new clip"
        echo "wall: screen $i took the new clip at the wall's $(awk -v b="${starts[i]}" 'BEGIN { printf "%.3f", b / 1e9 }') s"
        grep -q "is taken at the wall's start for it" "$dir/out.$i" || fail "screen $i did not say when it takes the new clip"
    done
    if [ "${starts[0]}" != "${starts[1]}" ] || [ "${starts[0]}" != "${starts[2]}" ]; then
        fail "the screens took the new clip at different starts: ${starts[*]}"
    fi
    # No screen showed the old clip once any showed the new: never two clips at once.
    old_last=$(cat "$dir"/plays.? | awk -v s="${starts[0]}" '$1 < s && $4 > m { m = $4 } END { printf "%.0f\n", m }')
    new_first=$(cat "$dir"/plays.? | awk -v s="${starts[0]}" '$1 >= s && (m == "" || $3 < m) { m = $3 } END { printf "%.0f\n", m }')
    echo "wall: the old clip's last frame shown $(awk -v o="$old_last" -v n="$new_first" 'BEGIN { printf "%.3f", (n - o) / 1e9 }') s before the new clip's first"
    [ "$old_last" -lt "$new_first" ] || fail "a screen still showed the old clip after another showed the new"
    echo "wall: passed"
    ;;
*) echo "usage: wall.sh test|switch|measure PLAYER DIR [SECONDS PPM [--no-sync]]" >&2; exit 2 ;;
esac
