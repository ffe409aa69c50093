#!/usr/bin/env bash
# The package's unit with the wall's settings on a pair of booted Debian 12 containers
# (systemd-nspawn) on a bridge in a network namespace of the test's own (10.78.0.0/24, nothing
# outside it): the generator reads a table of settings files as systemd does; the leader and its
# follower both play, the follower in sync. The generator's drop-in opens the unit to the peer and
# no one else; a change without a reload is said; a screen without the settings keeps no network.
# Needs root, the package archive the first time (the devices' tree is cached), and a kernel
# with the unified cgroup hierarchy.
# Usage: tests/system/wall_pair.sh PACKAGE.deb
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=SCRIPTDIR/../../scripts/common.sh
. "$here/../../scripts/common.sh"
# shellcheck source=SCRIPTDIR/debian_tree.sh
. "$here/debian_tree.sh"

deb=$(realpath "${1:?usage: wall_pair.sh PACKAGE.deb}")
[ "$(id -u)" -eq 0 ] || { echo "wall_pair.sh: containers are booted as root only" >&2; exit 2; }
install_packages debootstrap systemd-container iproute2 gstreamer1.0-tools gstreamer1.0-plugins-base \
    gstreamer1.0-plugins-good

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

# The fleet's tree: everything the package needs, nothing started.
base=$(debian_tree "$DEBIAN_SUITE-systemd-1" systemd,systemd-sysv,dbus)
tree=$(debian_tree_with "$DEBIAN_SUITE-fleet-1" "$base" gstreamer1.0-plugins-base \
    gstreamer1.0-plugins-good gstreamer1.0-alsa gstreamer1.0-libav gstreamer1.0-plugins-bad \
    unattended-upgrades nginx)

work=$(mktemp -d /var/tmp/headless-player-wall.XXXXXX)
ns=headless-player-wall-$$
subnet=10.78.0
unit=headless-player.service
declare -A nspawn=() init=() address=([leader]=$subnet.11 [follower]=$subnet.12)
cgroup=$(test_cgroup "$ns")
cleanup() {
    local name pid
    for name in "${!nspawn[@]}"; do
        pid=${nspawn[$name]}
        if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null || true; fi
    done
    for name in "${!nspawn[@]}"; do
        pid=${nspawn[$name]}
        [ -n "$pid" ] && { timeout 30 tail --pid="$pid" -f /dev/null || kill -KILL "$pid" 2>/dev/null || true; }
    done
    remove_test_cgroup "$cgroup" "$work"
    ip netns delete "$ns" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$ns"
nsenter --net="/run/netns/$ns" ip link set lo up
nsenter --net="/run/netns/$ns" ip link add hp-wall type bridge
nsenter --net="/run/netns/$ns" ip link set hp-wall up

gst-launch-1.0 -q videotestsrc num-buffers=75 ! video/x-raw,width=320,height=240,framerate=25/1 \
    ! vp8enc deadline=1 ! webmmux ! filesink location="$work/clip.webm"

boot() { # name
    local name=$1
    copy_debian_tree "$tree" "$work/$name"
    rm -rf "$work/$name/etc/apt/sources.list" "$work/$name/etc/apt/sources.list.d/"*
    cp "$work/clip.webm" "$work/$name/var/tmp/clip.webm"
    cp "$deb" "$work/$name/var/tmp/headless-player.deb"
    mkdir -p "$cgroup/$name"
    (
        echo "$BASHPID" >"$cgroup/$name/cgroup.procs"
        SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 exec nsenter --net="/run/netns/$ns" systemd-nspawn --quiet --boot \
            --directory="$work/$name" --machine="$ns-$name" --register=no --keep-unit --console=read-only \
            --network-bridge=hp-wall --system-call-filter='bpf @memlock' --capability=CAP_BPF
    ) >"$work/boot-$name.log" 2>&1 </dev/null &
    nspawn[$name]=$!
    init[$name]=$(container_booted "${nspawn[$name]}" "$work/boot-$name.log") || exit 1
    nsenter --target "${init[$name]}" --net ip addr add "${address[$name]}/24" dev host0
    nsenter --target "${init[$name]}" --net ip link set host0 up
}
ct() { # name command...
    local name=$1
    shift
    nsenter --target "${init[$name]}" --all --root --wd -- \
        env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME=/root "$@"
}
prop() { ct "$1" systemctl show -P "$2" "$unit"; }
# The package installed from its file, the clip in place, MEDIA= and the wall's SETTING set.
set_up() { # name setting
    ct "$1" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q /var/tmp/headless-player.deb \
        >"$work/$1-apt.log" 2>&1 || { cat "$work/$1-apt.log" >&2; exit 1; }
    ct "$1" install -d -o root -g headless-player -m 0750 /srv/headless-player
    ct "$1" install -o root -g headless-player -m 0640 /var/tmp/clip.webm /srv/headless-player/clip.webm
    printf 'MEDIA=/srv/headless-player/clip.webm\n%s\n' "$2" >>"$work/$1/etc/default/headless-player"
    printf '1\n' >"$work/$1/.go"
    chmod 0644 "$work/$1/.go"
}
status_within() { # name pattern seconds: true once the status matches
    local tenths=$(($3 * 10))
    while [ $tenths -gt 0 ]; do
        # shellcheck disable=SC2053 # a pattern
        [[ $(prop "$1" StatusText) == $2 ]] && return 0
        sleep 0.1
        tenths=$((tenths - 1))
    done
    return 1
}

boot leader
boot follower
# Written as people write them: a blank after the '=', quotes.
set_up leader "WALL_FOLLOWERS=\"${address[follower]}\""
set_up follower "WALL_LEADER= ${address[leader]}"

# The generator reads the settings as systemd's EnvironmentFile= does: for each file of the
# table, the digest of the wall's settings in the generator's drop-in is that of the values a
# transient unit with the file gets from systemd (none, and no drop-in, where they make no wall),
# and the drop-in allows the peers of the table or, where it refuses the settings, opens nothing.
# Each file's text is a printf format.
reading_cases=(
    "blank after =|WALL_LEADER= 10.78.0.11\n|10.78.0.11"
    "blanks around =|WALL_LEADER = 10.78.0.11\n|10.78.0.11"
    "tabs around the name|\tWALL_LEADER\t=\t10.78.0.11\t\n|10.78.0.11"
    "double quotes|WALL_LEADER=\"10.78.0.11\"\n|10.78.0.11"
    "single quotes and blanks after|WALL_LEADER='10.78.0.11'   \n|10.78.0.11"
    "quoted blank inside|WALL_LEADER=\"10.78.0.11 \"\n|refused"
    "a comment after the value|WALL_LEADER=10.78.0.11 # the leader\n|refused"
    "a commented line|# WALL_LEADER=10.78.0.11\n|none"
    "a line commented with ;|;WALL_LEADER=10.78.0.11\n|none"
    "a comment whose backslash ends the line|# a \\\\\nWALL_LEADER=10.78.0.11\n|none"
    "the last of two|WALL_LEADER=10.78.0.99\nWALL_LEADER=10.78.0.11\n|10.78.0.11"
    "the last of two, empty|WALL_LEADER=10.78.0.11\nWALL_LEADER=\n|none"
    "export before the name|export WALL_LEADER=10.78.0.11\n|none"
    "CRLF line ends|WALL_LEADER=10.78.0.11\r\nWALL_PORT=5637\r\n|10.78.0.11"
    "no newline at the end|WALL_LEADER=10.78.0.11|10.78.0.11"
    "a quote left open at the end|WALL_LEADER=\"10.78.0.11|10.78.0.11"
    "an escaped blank between peers|WALL_FOLLOWERS=10.78.0.12\\ 10.78.0.13\n|10.78.0.12 10.78.0.13"
    "a continued line in quotes|WALL_FOLLOWERS=\"10.78.0.12 \\\\\n10.78.0.13\"\n|10.78.0.12 10.78.0.13"
    "a backslash kept in quotes|WALL_LEADER=\"10.78.0.11\\\\q\"\n|refused"
    "a NUL byte|WALL_LEADER=\"10.78.\\0.11\"\n|none"
    "a byte that is not UTF-8|WALL_LEADER=10.78.0.11\nX=\\377\n|none"
    "quoted parts joined|WALL_FOLLOWERS='10.78.0.12 '\"10.78.0.13\"\n|10.78.0.12 10.78.0.13"
    "a LAN's prefix|WALL_FOLLOWERS=10.78.0.0/24\n|10.78.0.0/24"
    "a /8|WALL_FOLLOWERS=10.0.0.0/8\n|10.0.0.0/8"
    "every address|WALL_FOLLOWERS=0.0.0.0/0\n|refused"
    "0.0.0.0 alone|WALL_FOLLOWERS=0.0.0.0\n|refused"
    "0.0.0.0 with a LAN's prefix|WALL_FOLLOWERS=\"10.78.0.12 0.0.0.0/24\"\n|refused"
    "a leader at 0.0.0.0|WALL_LEADER=0.0.0.0\n|refused"
    "wider than a LAN|WALL_FOLLOWERS=10.0.0.0/7\n|refused"
    "a prefix past /32|WALL_FOLLOWERS=10.78.0.12/33\n|refused"
    "a leader with a prefix|WALL_LEADER=10.78.0.11/24\n|refused"
    "a leading zero|WALL_FOLLOWERS=010.78.0.12\n|refused"
    "a name|WALL_LEADER=leader.local\n|refused"
    "a word after the peers|WALL_FOLLOWERS=10.78.0.12 any\n|refused"
    "a command|WALL_FOLLOWERS=\$(reboot)\n|refused"
    "a rule behind a newline in quotes|WALL_LEADER=\"10.78.0.11\nIPAddressAllow=any\"\n|refused"
    "both set|WALL_LEADER=10.78.0.11\nWALL_FOLLOWERS=10.78.0.12\n|refused"
)
# The digest the player makes of the two settings it was given.
settings_digest() { # leader followers
    if [ -z "$1$2" ]; then
        echo
    else
        printf 'WALL_LEADER=%s\nWALL_FOLLOWERS=%s\n' "$1" "$2" | sha256sum | cut -c 1-64
    fi
}
reading_case=0
for row in "${reading_cases[@]}"; do
    IFS='|' read -r what text expected <<<"$row"
    reading_case=$((reading_case + 1))
    file=/var/tmp/settings-$reading_case out=/var/tmp/generated-$reading_case
    # shellcheck disable=SC2059 # the table's formats
    printf "$text" >"$work/follower$file"
    declare -A seen=([WALL_LEADER]="" [WALL_FOLLOWERS]="")
    while IFS= read -r -d '' assignment; do
        case ${assignment%%=*} in
            WALL_LEADER | WALL_FOLLOWERS) seen[${assignment%%=*}]=${assignment#*=} ;;
        esac
    done < <(ct follower systemd-run --quiet --wait --pipe -p EnvironmentFile="$file" env -0 </dev/null)
    said=$(ct follower env HEADLESS_PLAYER_SETTINGS="$file" /lib/systemd/system-generators/headless-player-wall-generator "$out" 2>&1 </dev/null) ||
        fail "settings read as systemd does: $what: the generator failed: $said"
    conf=$work/follower$out/headless-player.service.d/wall.conf
    digest="" allowed=none
    if [ -f "$conf" ]; then
        digest=$(sed -n 's/^Environment=HEADLESS_PLAYER_WALL_SETTINGS=//p' "$conf")
        allowed=$(sed -n 's/^IPAddressAllow=//p' "$conf")
        [ -n "$allowed" ] || allowed=refused
    fi
    if [ "$digest" != "$(settings_digest "${seen[WALL_LEADER]}" "${seen[WALL_FOLLOWERS]}")" ]; then
        fail "settings read as systemd does: $what: systemd gives WALL_LEADER=$(printf %q "${seen[WALL_LEADER]}") WALL_FOLLOWERS=$(printf %q "${seen[WALL_FOLLOWERS]}"), the generator read other values"
    elif [ "$allowed" != "$expected" ]; then
        fail "settings read as systemd does: $what: the drop-in allows $allowed, not $expected ($said)"
    else
        pass "settings read as systemd does: $what: WALL_LEADER=$(printf %q "${seen[WALL_LEADER]}") WALL_FOLLOWERS=$(printf %q "${seen[WALL_FOLLOWERS]}"): $allowed${said:+ ($said)}"
    fi
done

# Before the reload the unit has no network, as on any screen; after it, the peer alone.
if [ "$(prop follower PrivateNetwork)" = yes ]; then
    pass "before daemon-reload: PrivateNetwork=yes"
else
    fail "before daemon-reload: PrivateNetwork=$(prop follower PrivateNetwork)"
fi
for name in leader follower; do
    ct "$name" systemctl daemon-reload
    peer=${address[follower]}
    [ "$name" = follower ] && peer=${address[leader]}
    allowed=$(prop "$name" IPAddressAllow) denied=$(prop "$name" IPAddressDeny)
    if [ "$(prop "$name" PrivateNetwork)" = no ] && [[ $allowed == "$peer"* ]] && [[ " $denied " == *" 0.0.0.0/0 "* ]] &&
        [ "$(prop "$name" RestrictAddressFamilies | tr ' ' '\n' | sort | xargs)" = "AF_INET AF_UNIX" ]; then
        pass "$name: the drop-in allows $allowed, denies $denied, families AF_UNIX AF_INET"
    else
        fail "$name: PrivateNetwork=$(prop "$name" PrivateNetwork) IPAddressAllow=$allowed IPAddressDeny=$denied RestrictAddressFamilies=$(prop "$name" RestrictAddressFamilies)"
    fi
done

ct follower systemctl start "$unit" # before its leader: it plays on its own, then joins
ct leader systemctl start "$unit"
if status_within leader "clip.webm, loop, leader of a wall on port 5637, play *" 30; then
    pass "leader: $(prop leader StatusText)"
else
    fail "leader: $(prop leader ActiveState): $(prop leader StatusText)"
fi
if status_within follower "clip.webm, loop, follower of ${address[leader]}, in sync, its clock * off, play *" 30; then
    pass "follower: $(prop follower StatusText)"
else
    fail "follower: $(prop follower ActiveState): $(prop follower StatusText)"
fi
if ct follower journalctl -q -u "$unit" -o cat | grep -q "The wall's leader ${address[leader]} answers"; then
    pass "follower: said that the leader answers"
else
    fail "follower: did not say that the leader answers"
fi

# The leader answers its follower and no one else: a clock request (any 16 bytes) from the
# follower's address is answered, one from the test's own address on the bridge is not.
asked() { # command prefix...: the bytes of the answer to one request, within 3 s
    "$@" bash -c 'exec 3<>/dev/udp/'"${address[leader]}"'/5637 && printf "%016d" 0 >&3 &&
        timeout 3 dd bs=16 count=1 <&3 2>/dev/null | wc -c'
}
nsenter --net="/run/netns/$ns" ip addr add "$subnet.1/24" dev hp-wall
from_follower=$(asked ct follower) from_stranger=$(asked nsenter --net="/run/netns/$ns")
if [ "$from_follower" = 16 ] && [ "$from_stranger" = 0 ]; then
    pass "leader: answers the follower's clock request, not the one from $subnet.1"
else
    fail "leader: answered $from_follower bytes to the follower, $from_stranger to $subnet.1"
fi

# A setting changed without a daemon-reload: the player says that its rules are not those of its
# settings, and its status names that cause, not the leader.
sed -i "s/^WALL_LEADER=.*/WALL_LEADER=$subnet.13/" "$work/follower/etc/default/headless-player"
ct follower systemctl restart "$unit"
if status_within follower "clip.webm, loop, follower of $subnet.13, not in sync, network rules of other settings: run systemctl daemon-reload*" 30 &&
    ct follower journalctl -q -u "$unit" -o cat | grep -q "network rules were made from other wall settings than these: run systemctl daemon-reload"; then
    pass "changed without daemon-reload: $(prop follower StatusText)"
else
    fail "changed without daemon-reload: $(prop follower ActiveState): $(prop follower StatusText)"
fi
ct follower systemctl daemon-reload
ct follower systemctl restart "$unit"
if status_within follower "clip.webm, loop, follower of $subnet.13, not in sync: the leader does not answer*" 30; then
    pass "after the daemon-reload: $(prop follower StatusText)"
else
    fail "after the daemon-reload: $(prop follower ActiveState): $(prop follower StatusText)"
fi
ct follower systemctl stop "$unit"

# Without the setting, and after the reload, nothing of the wall is left.
sed -i '/^WALL_LEADER=/d' "$work/follower/etc/default/headless-player"
ct follower systemctl daemon-reload
if [ "$(prop follower PrivateNetwork)" = yes ] && [ -z "$(prop follower IPAddressAllow)" ]; then
    pass "without the setting: PrivateNetwork=yes, no address allowed"
else
    fail "without the setting: PrivateNetwork=$(prop follower PrivateNetwork) IPAddressAllow=$(prop follower IPAddressAllow)"
fi

[ $failures -eq 0 ] || { echo "wall_pair.sh: $failures failed" >&2; exit 1; }
echo "wall_pair.sh: passed"
