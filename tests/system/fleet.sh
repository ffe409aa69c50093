#!/usr/bin/env bash
# A fleet of screens kept up to date from the project's signed apt repository, as docs/fleet.md
# sets it up. Four booted Debian 12 containers (systemd-nspawn) and nginx share a network
# namespace and bridge of the test's own (10.77.0.0/24, nothing outside it): the repository
# scripts/repository makes, signed with a key made here, is served by nginx; each device
# installs from it with apt and plays. One loops, one has played once and finished (it came
# from 0.1.0, whose settings file was a conffile, and its owner had edited it), one loops on a
# read-only root. A newer version is published; first a copy altered without the key (its
# Release file, then a package) is refused and changes nothing; then unattended-upgrades
# upgrades each one: the looping one plays on the new binary (the dark time is reported), the
# finished one stays finished, the read-only one plays after the upgrade is applied as the docs
# say. A fourth, looping, loses its power inside the postinst of its upgrade: at the next boot
# the package's unit finishes the upgrade and the next nightly run goes through; taken back to
# the first version, it loses its power again inside the unpack of the same upgrade, before and
# after the new files are in place: at each next boot the unit installs it again from apt's
# cache, and it plays the new version. Every owner's settings stay as they were, with no prompt.
# Needs root, the package archive (the devices' tree is made once with it, then cached), and a
# kernel with the unified cgroup hierarchy.
# Usage: tests/system/fleet.sh PACKAGE_DIR...   (scripts/package's output: the version installed
#   first; this machine's package in the first, the other architectures' in the others)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=SCRIPTDIR/../../scripts/common.sh
. "$here/../../scripts/common.sh"
# shellcheck source=SCRIPTDIR/debian_tree.sh
. "$here/debian_tree.sh"

packages=$(realpath "${1:?usage: fleet.sh PACKAGE_DIR...}")
package_dirs=()
for dir in "$@"; do package_dirs+=("$(realpath "$dir")"); done
[ "$(id -u)" -eq 0 ] || { echo "fleet.sh: containers are booted as root only" >&2; exit 2; }
install_packages debootstrap systemd-container iproute2 gnupg reprepro gstreamer1.0-tools \
    gstreamer1.0-plugins-base gstreamer1.0-plugins-good debhelper dpkg-dev git
arch=$(dpkg --print-architecture)
first_deb=$(ls "$packages"/headless-player_*_"$arch".deb)
first_version=$(dpkg-deb -f "$first_deb" Version)
# 0.1.0, whose settings file was a conffile: its tag, or in a clone without tags the commit
# before the changelog first named a later version.
release=v0.1.0
if ! git -C "$ROOT" rev-parse -q --verify "$release^{commit}" >/dev/null; then
    release=
    for commit in $(git -C "$ROOT" log --reverse --format=%H -- debian/changelog); do
        if ! git -C "$ROOT" show "$commit:debian/changelog" | head -n 1 | grep -q '(0\.1\.0)'; then
            release=$commit^
            break
        fi
    done
    [ -n "$release" ] || { echo "fleet.sh: no 0.1.0 in this clone's history" >&2; exit 1; }
fi

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

# What each device has besides the system: everything the package needs and recommends (the
# devices reach nothing but the repository), unattended-upgrades, and nginx for the server.
base=$(debian_tree "$DEBIAN_SUITE-systemd-1" systemd,systemd-sysv,dbus)
fleet_tree=$(debian_tree_with "$DEBIAN_SUITE-fleet-1" "$base" gstreamer1.0-plugins-base \
    gstreamer1.0-plugins-good gstreamer1.0-alsa gstreamer1.0-libav gstreamer1.0-plugins-bad \
    unattended-upgrades nginx)

work=$(mktemp -d /var/tmp/headless-player-fleet.XXXXXX)
ns=headless-player-fleet-$$
subnet=10.77.0
url=http://$subnet.1:8080/
server=
declare -A nspawn=() leader=() address=()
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
    if [ -n "$server" ]; then { kill -KILL "$server" && wait "$server"; } 2>/dev/null || true; fi
    remove_test_cgroup "$cgroup" "$work"
    for name in "${!nspawn[@]}"; do
        rmdir "/run/systemd/nspawn/propagate/$ns-$name" 2>/dev/null || true
    done
    ip netns delete "$ns" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# --- The packages: 0.1.0 (from its tag) and a newer build of this tree, built here. ---
build_deb() { # dir: a source tree; echoes this machine's package built from it
    (cd "$1" && dpkg-buildpackage -us -uc -b >"$1.log" 2>&1) || { tail -n 30 "$1.log" >&2; return 1; }
    ls "$(dirname "$1")"/headless-player_*_"$arch".deb
}
mkdir -p "$work/old/headless-player" "$work/newer/headless-player"
git -C "$ROOT" archive "$release" | tar -x -C "$work/old/headless-player"
copy_source "$work/newer/headless-player"
newer_version=$first_version+1
{
    printf 'headless-player (%s) unstable; urgency=medium\n\n  * A newer build, to test upgrades.\n\n' "$newer_version"
    printf ' -- headless-player developers <headless-player@example.org>  %s\n\n' "$(date -R)"
    cat "$work/newer/headless-player/debian/changelog"
} >"$work/changelog" && mv "$work/changelog" "$work/newer/headless-player/debian/changelog"
# Built while the network and the first devices come up.
(build_deb "$work/old/headless-player" >"$work/old.deb" && build_deb "$work/newer/headless-player" >"$work/newer.deb") &
builder=$!

# --- The network: a namespace and bridge of the test's own; the server on its first address. ---
ip netns add "$ns"
in_ns() { nsenter --net="/run/netns/$ns" "$@"; }
in_ns ip link set lo up
in_ns ip link add hp-fleet type bridge
in_ns ip addr add "$subnet.1/24" dev hp-fleet
in_ns ip link set hp-fleet up

# The signing key: the owner's, made here for this run only.
export GNUPGHOME=$work/gnupg
mkdir -m 0700 "$GNUPGHOME"
gpg --batch --quiet --passphrase '' --quick-gen-key "Fleet test <fleet@example.org>" default default never 2>/dev/null
repo=$work/repository www=$work/www
mkdir -p "$www/logs" "$www/tmp"
publish() { # package dir...: the repository script, and its public tree served as it stands
    "$ROOT/scripts/repository" --key fleet@example.org --url "$url" --out "$repo" "$@" >"$work/publish.log" 2>&1 ||
        { cat "$work/publish.log" >&2; exit 1; }
    rm -rf "$www/public"
    cp -a "$repo/public" "$www/public"
    chmod -R a+rX "$www"
}
# The script refuses what it cannot sign or serve, saying why, and writes nothing.
mkdir -p "$work/empty"
for case in "a key not in the keyring|--key nobody@example.org --url $url|no secret key" \
    "a URL apt cannot fetch|--key fleet@example.org --url file:///srv|must be http" \
    "no packages|--key fleet@example.org --url $url $work/empty|no packages"; do
    IFS='|' read -r what arguments said <<<"$case"
    # shellcheck disable=SC2086
    if out=$("$ROOT/scripts/repository" $arguments --out "$work/refused" 2>&1); then
        fail "scripts/repository with $what: succeeded: $out"
    elif [[ $out != *"$said"* ]] || [ -e "$work/refused/public/dists" ]; then
        fail "scripts/repository with $what: said \"$out\""
    else
        pass "scripts/repository with $what: refused: $out"
    fi
done
publish "${package_dirs[@]}"
published=()
for deb in "${package_dirs[@]/%//headless-player_${first_version}_*.deb}"; do
    for file in $deb; do
        a=$(dpkg-deb -f "$file" Architecture)
        if grep -q -x "Version: $first_version" "$www/public/dists/bookworm/main/binary-$a/Packages"; then
            published+=("$a")
        else
            fail "the repository does not hold $(basename "$file")"
        fi
    done
done
grep -q -x "Package: headless-player" "$www/public/dists/bookworm/main/source/Sources" 2>/dev/null ||
    zgrep -q -x "Package: headless-player" "$www/public/dists/bookworm/main/source/Sources.gz" ||
    fail "the repository holds no source package"
cat >"$www/nginx.conf" <<EOF
daemon off;
worker_processes 1;
pid /mnt/logs/nginx.pid;
error_log /mnt/logs/error.log;
events {}
http {
    log_format fleet '\$remote_addr "\$request" \$status \$body_bytes_sent range="\$http_range" if-range="\$http_if_range" ims="\$http_if_modified_since"';
    access_log /mnt/logs/access.log fleet;
    client_body_temp_path /mnt/tmp/body;
    proxy_temp_path /mnt/tmp/proxy;
    fastcgi_temp_path /mnt/tmp/fastcgi;
    uwsgi_temp_path /mnt/tmp/uwsgi;
    scgi_temp_path /mnt/tmp/scgi;
    default_type application/octet-stream;
    server {
        listen $subnet.1:8080;
        root /mnt/public;
    }
}
EOF
chmod 0755 "$www"
# nginx from the devices' tree, in a mount and process namespace of its own: it ends with it.
(
    echo "$BASHPID" >"$cgroup/cgroup.procs"
    exec nsenter --net="/run/netns/$ns" unshare --mount --propagation private --pid --fork --kill-child \
        sh -c 'mount --bind "$1" "$2/mnt" && exec chroot "$2" /usr/sbin/nginx -p /mnt -c /mnt/nginx.conf' \
        server "$www" "$fleet_tree"
) >"$work/server.log" 2>&1 </dev/null &
server=$!
for _ in $(seq 100); do
    in_ns bash -c "exec 3<>/dev/tcp/$subnet.1/8080" 2>/dev/null && break
    sleep 0.1
done
in_ns bash -c "exec 3<>/dev/tcp/$subnet.1/8080" 2>/dev/null ||
    { cat "$work/server.log" "$www/logs/error.log" >&2; echo "nginx did not answer" >&2; exit 1; }
pass "nginx serves the repository of ${published[*]} and the source at $url on the test's own network"

# --- The media: a 2 s clip of a picture and a tone. ---
clip_seconds=2
gst-launch-1.0 -q audiotestsrc num-buffers=100 samplesperbuffer=960 ! audio/x-raw,rate=48000,channels=2 \
    ! audioconvert ! vorbisenc ! queue ! mux. \
    videotestsrc num-buffers=50 ! video/x-raw,format=I420,width=320,height=240,framerate=25/1 \
    ! vp8enc ! queue ! webmmux name=mux ! filesink location="$work/clip.webm"

# --- The devices. ---
unit=headless-player.service
n=10
new_device() { # name
    local tree=$work/$1
    copy_debian_tree "$fleet_tree" "$tree"
    # Nothing but the fleet's repository is reachable from a device.
    rm -rf "$tree/etc/apt/sources.list" "$tree/etc/apt/sources.list.d/"*
    mkdir -p "$tree/srv/headless-player"
    cp "$work/clip.webm" "$tree/var/tmp/clip.webm"
    n=$((n + 1))
    address[$1]=$subnet.$n
}
boot() { # name [systemd-nspawn option...]
    local name=$1
    shift
    mkdir -p "$cgroup/$name"
    (
        echo "$BASHPID" >"$cgroup/$name/cgroup.procs"
        SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 exec nsenter --net="/run/netns/$ns" systemd-nspawn --quiet --boot \
            --directory="$work/$name" --machine="$ns-$name" --register=no --keep-unit --console=read-only \
            --network-bridge=hp-fleet --system-call-filter='bpf @memlock' --capability=CAP_BPF "$@"
    ) >"$work/boot-$name.log" 2>&1 </dev/null &
    nspawn[$name]=$!
    leader[$name]=$(container_booted "${nspawn[$name]}" "$work/boot-$name.log") || exit 1
    nsenter --target "${leader[$name]}" --net ip addr add "${address[$name]}/24" dev host0
    nsenter --target "${leader[$name]}" --net ip link set host0 up
}
# Runs a command on a device, as root, with a plain environment.
ct() { # name command...
    local name=$1
    shift
    nsenter --target "${leader[$name]}" --all --root --wd -- \
        env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME=/root "$@"
}
power_off() { # name
    # The manager may close the connection before it answers: the wait below tells.
    ct "$1" systemctl poweroff 2>/dev/null || true
    timeout 60 tail --pid="${nspawn[$1]}" -f /dev/null || { echo "$1: did not power off" >&2; exit 1; }
    wait "${nspawn[$1]}" || true
    nspawn[$1]=
}
prop() { ct "$1" systemctl show -P "$2" "$unit"; }
seconds_between() { # name from-property to-property: monotonic timestamps, in seconds
    awk -v a="$(prop "$1" "$2")" -v b="$(prop "$1" "$3")" 'BEGIN { printf "%.2f", (b - a) / 1e6 }'
}
wait_state() { # name state limit
    local tenths=$(($3 * 10))
    while [ $tenths -gt 0 ]; do
        [ "$(prop "$1" ActiveState)" = "$2" ] && return 0
        sleep 0.1
        tenths=$((tenths - 1))
    done
    return 1
}
version() { ct "$1" dpkg-query -W -f='${Version}' headless-player; }
settings() { ct "$1" sha256sum /etc/default/headless-player | cut -d ' ' -f 1; }
# The device's part of docs/fleet.md: the three files handed out, then apt.
join_fleet() { # name
    local file
    for file in headless-player.gpg headless-player.sources 52headless-player-upgrades; do
        cp "$www/public/$file" "$work/$1/var/tmp/$file"
    done
    ct "$1" install -m 0644 /var/tmp/headless-player.gpg /etc/apt/keyrings/headless-player.gpg
    ct "$1" install -m 0644 /var/tmp/headless-player.sources /etc/apt/sources.list.d/headless-player.sources
    ct "$1" install -m 0644 /var/tmp/52headless-player-upgrades /etc/apt/apt.conf.d/52headless-player-upgrades
    ct "$1" apt-get update -q >"$work/$1-update.log" 2>&1 || { cat "$work/$1-update.log" >&2; exit 1; }
}
apt_quiet() { # name apt-get arguments...: fails the test on an error
    local name=$1
    shift
    ct "$name" env DEBIAN_FRONTEND=noninteractive apt-get "$@" >"$work/$name-apt.log" 2>&1 ||
        { cat "$work/$name-apt.log" >&2; echo "$name: apt-get $* failed" >&2; exit 1; }
}
# The media in place and MEDIA= set, as the README has it; the owner adds a line of their own.
cat >"$work/set-media" <<'SCRIPT'
media=$1
{ grep -v '^MEDIA=' /etc/default/headless-player
  printf 'MEDIA="%s"\n' "$(printf '%s' "$media" | sed 's/[\\"$`]/\\&/g')"
  printf '# screen %s, set by its owner\n' "$(hostname)"
} >/etc/default/headless-player.new && mv /etc/default/headless-player.new /etc/default/headless-player
SCRIPT
set_up_media() { # name
    cp "$work/set-media" "$work/$1/var/tmp/set-media"
    ct "$1" install -d -o root -g headless-player -m 0750 /srv/headless-player
    ct "$1" install -o root -g headless-player -m 0640 /var/tmp/clip.webm /srv/headless-player/clip.webm
    ct "$1" sh /var/tmp/set-media /srv/headless-player/clip.webm
}
set_go() { # name text
    printf '%s\n' "$2" >"$work/$1/.go.new"
    chmod 0644 "$work/$1/.go.new"
    mv "$work/$1/.go.new" "$work/$1/.go"
}
# The nightly run, done now: the lists, then unattended-upgrades itself.
nightly() { # name
    ct "$1" apt-get update -q >"$work/$1-update.log" 2>&1 || true
    ct "$1" unattended-upgrade -v >"$work/$1-upgrade.log" 2>&1 || true
    candidate=$(ct "$1" apt-cache policy headless-player | sed -n 's/^ *Candidate: //p')
}
# Active, and its status says it loops (the mode is known once the first play has ended): true
# when it does within the time of two plays.
playing() { # name
    local tenths=$((2 * (clip_seconds + 3) * 10))
    while [ $tenths -gt 0 ]; do
        [ "$(prop "$1" ActiveState)" = active ] || return 1
        [[ $(prop "$1" StatusText) == clip.webm,\ loop,* ]] && return 0
        sleep 0.1
        tenths=$((tenths - 1))
    done
    return 1
}

# The looping screen: installed from the repository, enabled, looping.
new_device loop
boot loop
join_fleet loop
apt_quiet loop install -y -q headless-player
set_up_media loop
set_go loop 1
ct loop systemctl enable -q --now "$unit"
if playing loop && [ "$(version loop)" = "$first_version" ]; then
    pass "loop: installed $first_version from the repository with apt, plays: $(prop loop StatusText)"
else
    fail "loop: $(version loop), $(prop loop ActiveState): $(prop loop StatusText)"
fi

# The read-only screen: installed and set up while its root could be written, as docs/fleet.md
# says (its /.go a link to a file in /run that tmpfiles writes at each boot), then locked before
# its first start.
new_device locked
boot locked
join_fleet locked
apt_quiet locked install -y -q headless-player
set_up_media locked
printf 'f /run/headless-player.go 0644 root root - 1\n' >"$work/locked/etc/tmpfiles.d/headless-player-go.conf"
ct locked ln -sfn /run/headless-player.go /.go
ct locked systemctl enable -q "$unit"
power_off locked
boot locked --read-only
if wait_state locked active 30 && playing locked && ! ct locked touch /var/tmp/written 2>/dev/null; then
    pass "read-only root: plays from the boot, started in $(seconds_between locked ExecMainStartTimestampMonotonic ActiveEnterTimestampMonotonic) s with the plug-in registry made in memory"
else
    fail "read-only root: $(prop locked ActiveState)/$(prop locked Result): $(prop locked StatusText)"
    ct locked journalctl -b -q --no-pager | tail -n 20 >&2 || true
fi
registry=$(ct locked find /var/cache/headless-player -type f | wc -l)
[ "$registry" -eq 0 ] || fail "read-only root: $registry files were written in the cache"
ct locked sh -c 'printf "2\n" >/run/headless-player.go.new && chmod 0644 /run/headless-player.go.new &&
    mv /run/headless-player.go.new /run/headless-player.go'
if wait_state locked inactive 10 && [ "$(prop locked StatusText)" = "Ended: stopped by the control file" ]; then
    pass "read-only root: steered through the link in /run: a '2' stopped it"
else
    fail "read-only root: a '2' in /run: $(prop locked ActiveState): $(prop locked StatusText)"
fi
ct locked sh -c 'printf "1\n" >/run/headless-player.go.new && chmod 0644 /run/headless-player.go.new &&
    mv /run/headless-player.go.new /run/headless-player.go'
ct locked systemctl start "$unit"

# The screen that came from 0.1.0: its owner edited the settings, a conffile then; it played
# once and is done. The repository's version comes to it through unattended-upgrades.
wait "$builder" || { echo "fleet.sh: the packages did not build" >&2; exit 1; }
new_device once
boot once
cp "$(cat "$work/old.deb")" "$work/once/var/tmp/headless-player-0.1.0.deb"
apt_quiet once install -y -q /var/tmp/headless-player-0.1.0.deb
set_up_media once
ct once systemctl enable -q "$unit"
ct once systemctl start "$unit"
wait_state once inactive 30 || fail "once: still $(prop once ActiveState) 30 s after the start"
finished=$(prop once InvocationID)
[ "$(prop once StatusText)" = "Ended: played once" ] || fail "once: 0.1.0 said \"$(prop once StatusText)\""
settings_once=$(settings once)
join_fleet once
nightly once
if [ "$(version once)" = "$first_version" ] && [ "$(settings once)" = "$settings_once" ] &&
    [ "$(prop once InvocationID)" = "$finished" ] && [ "$(prop once ActiveState)" = inactive ]; then
    pass "once: upgraded from 0.1.0 to $first_version by unattended-upgrades with no prompt, its settings kept, still finished"
else
    fail "once: $(version once), $(prop once ActiveState), settings $(settings once) (were $settings_once): $(tail -n 5 "$work/once-upgrade.log")"
fi
if grep -q -i conffile "$work/once-upgrade.log"; then
    fail "once: unattended-upgrades spoke of a conffile: $(grep -i conffile "$work/once-upgrade.log")"
fi

# The screen whose power is cut in the middle of its upgrade: set up as the looping one. Its
# end of the bridge is noted: a killed nspawn cannot take it away.
new_device cut
links_before=$(ip -n "$ns" -o link show | awk -F': ' '{ print $2 }' | cut -d @ -f 1 | sort)
boot cut
cut_link=$(comm -13 <(echo "$links_before") <(ip -n "$ns" -o link show | awk -F': ' '{ print $2 }' | cut -d @ -f 1 | sort) | head -n 1)
join_fleet cut
apt_quiet cut install -y -q headless-player
set_up_media cut
set_go cut 1
ct cut systemctl enable -q --now "$unit"
playing cut || fail "cut: $(prop cut ActiveState): $(prop cut StatusText)"

# --- A newer version, published; first altered by someone without the key. ---
mkdir -p "$work/newer-packages"
cp "$(cat "$work/newer.deb")" "$work/newer-packages/"
publish "$work/newer-packages"
cp -a "$www/public" "$work/good-public"
settings_loop=$(settings loop) settings_locked=$(settings locked)
player_before=$(prop loop MainPID)
unchanged() { # what
    if [ "$(version loop)" = "$first_version" ] && [ "$(prop loop MainPID)" = "$player_before" ] && playing loop &&
        [ "$(settings loop)" = "$settings_loop" ]; then
        pass "$1: refused, nothing changed: $first_version plays on in the same player"
    else
        fail "$1: $(version loop), player $(prop loop MainPID) (was $player_before): $(tail -n 5 "$work/loop-upgrade.log")"
    fi
}
# The Release file's hash of a package list changed, so that a list of the altered one's would
# pass: its signature no longer matches.
# Altered a second later at least: HTTP dates count whole seconds, and apt resumes a file whose
# date has not changed rather than fetch it again.
sleep 1.1
for file in InRelease Release; do
    awk '/^SHA256:/ { list = 1; print; next }
        list && /^ / { $0 = " " (substr($0, 2, 1) == "0" ? "1" : "0") substr($0, 3); list = 0 }
        { print }' "$www/public/dists/bookworm/$file" >"$work/altered" && cat "$work/altered" >"$www/public/dists/bookworm/$file"
done
nightly loop
if grep -q -E 'signatures were invalid|BADSIG|not signed' "$work/loop-update.log"; then
    unchanged "Release file altered ($(grep -o -E 'BADSIG|is not signed' "$work/loop-update.log" | head -n 1))"
else
    fail "Release file altered: apt said: $(cat "$work/loop-update.log")"
fi
# A package altered in place, one byte, its size kept.
rm -rf "$www/public" && cp -a "$work/good-public" "$www/public"
pool_deb=$(ls "$www/public/pool/main/h/headless-player/headless-player_${newer_version}_$arch.deb")
printf 'X' | dd of="$pool_deb" bs=1 seek=2000 conv=notrunc status=none
nightly loop
if [ "$candidate" != "$newer_version" ]; then
    fail "package altered: $newer_version not offered (candidate $candidate): $(cat "$work/loop-update.log"; tail -n 6 "$www/logs/access.log")"
elif grep -q "GET /pool/main/h/headless-player/headless-player_${newer_version/+/%2[bB]}_$arch.deb HTTP/1.1\" 200" \
    "$www/logs/access.log" && grep -q -i -E 'failed to download|hash sum mismatch' "$work/loop-upgrade.log"; then
    # Served whole, and refused by apt: its hash is not the one the signed lists give.
    unchanged "package altered (served whole, then: $(grep -m 1 -o -i -E 'failed to download|hash sum mismatch' "$work/loop-upgrade.log"))"
else
    fail "package altered: unattended-upgrades said: $(tail -n 8 "$work/loop-upgrade.log")"
fi
rm -rf "$www/public" && cp -a "$work/good-public" "$www/public"

# --- The newer version, as published: each screen's nightly run. ---
nightly loop
# The postinst does not wait for playback: the new player's start is systemd's to see through.
wait_state loop active 30 || true
if [ "$(version loop)" = "$newer_version" ] && playing loop && [ "$(prop loop MainPID)" != "$player_before" ] &&
    [ "$(ct loop readlink "/proc/$(prop loop MainPID)/exe")" = /usr/bin/headless-player ] &&
    [ "$(settings loop)" = "$settings_loop" ]; then
    pass "loop: upgraded to $newer_version by unattended-upgrades, plays on the new binary; dark $(seconds_between loop ActiveExitTimestampMonotonic ActiveEnterTimestampMonotonic) s from the stop to playing again, of which the start took $(seconds_between loop ExecMainStartTimestampMonotonic ActiveEnterTimestampMonotonic) s"
else
    fail "loop: $(version loop), $(prop loop ActiveState), player $(prop loop MainPID): $(tail -n 5 "$work/loop-upgrade.log")"
fi
nightly once
if [ "$(version once)" = "$newer_version" ] && [ "$(prop once ActiveState)" = inactive ] &&
    [ "$(prop once InvocationID)" = "$finished" ] && [ "$(settings once)" = "$settings_once" ]; then
    pass "once: upgraded to $newer_version and still finished, not played again"
else
    fail "once: $(version once), $(prop once ActiveState), invocation $(prop once InvocationID): $(tail -n 5 "$work/once-upgrade.log")"
fi
# The screen `cut`, held inside its upgrade until /run has MARKER (up to 2 min): says yes
# once it is.
held_inside() { # marker
    for _ in $(seq 1200); do
        ct cut test -e "$1" && { echo yes; return; }
        sleep 0.1
    done
}
# Its power cut: the whole container killed (its cgroup), and the end of its link that a killed
# nspawn leaves behind taken away.
cut_power() {
    echo 1 >"$cgroup/cut/cgroup.kill"
    wait "${nspawn[cut]}" 2>/dev/null || true
    nspawn[cut]=
    for _ in $(seq 100); do
        [ -z "$cut_link" ] || ! ip -n "$ns" link show "$cut_link" >/dev/null 2>&1 && break
        sleep 0.1
    done
    [ -z "$cut_link" ] || ip -n "$ns" link delete "$cut_link" 2>/dev/null || true
}
# Its next boot: the finishing unit runs before the player (what it runs restarts the player).
boot_after_cut() {
    boot cut
    for _ in $(seq 60); do
        [ "$(ct cut systemctl show -P ActiveState headless-player-finish-upgrade)" = inactive ] && break
        sleep 1
    done
    wait_state cut active 30 || true
}
# Power cut inside the postinst of its upgrade: policy-rc.d, which the postinst asks before it
# restarts the player, holds it there until the whole container is killed (its cgroup, as a
# power cut). At the next boot the package's unit finishes what dpkg began; the screen plays,
# and the next nightly run finds nothing in its way.
cat >"$work/cut/usr/sbin/policy-rc.d" <<'EOF_POLICY'
#!/bin/sh
[ "$1 $2" = "headless-player.service try-restart" ] || exit 0
touch /run/inside-postinst
sleep 600
EOF_POLICY
chmod 0755 "$work/cut/usr/sbin/policy-rc.d"
ct cut apt-get update -q >"$work/cut-update.log" 2>&1 || true
# Inside the device's own cgroup, as the nightly timer runs it: the cut takes it down too.
ct cut systemd-run --quiet --unit=nightly-cut /usr/bin/unattended-upgrade -v
inside=$(held_inside /run/inside-postinst)
held_at=$(ct cut dpkg-query -W -f='${db:Status-Abbrev}' headless-player || true)
cut_power
rm -f "$work/cut/usr/sbin/policy-rc.d"
if [ -z "$inside" ] || [ "$held_at" != "iF " ]; then
    fail "cut: the upgrade never reached the postinst (dpkg: $held_at)"
fi
boot_after_cut
healed=$(ct cut dpkg-query -W -f='${db:Status-Abbrev}' headless-player)
if [ "$healed" = "ii " ] && [ "$(version cut)" = "$newer_version" ] && playing cut; then
    pass "cut: power cut inside the postinst (dpkg left it $held_at), at the next boot configured and playing $newer_version: $(ct cut journalctl -q -o cat -u headless-player-finish-upgrade | head -n 1)"
else
    fail "cut: after the boot dpkg has it \"$healed\" at $(version cut), $(prop cut ActiveState): $(ct cut journalctl -q -o cat -u headless-player-finish-upgrade)"
fi
nightly cut
if grep -q -i 'lock' "$work/cut-upgrade.log"; then
    fail "cut: the next nightly run: $(grep -i lock "$work/cut-upgrade.log")"
else
    pass "cut: the next nightly run goes through: $(tail -n 1 "$work/cut-upgrade.log")"
fi

# Power cut inside the unpack of the same upgrade, on the same screen, taken back to the first
# version each time: one of the installed version's scripts that dpkg runs there holds while
# /run says so (a boot forgets it). The prerm runs before the new files are written, the postrm
# once they are in place; dpkg is left needing a reinstall, naming the old version. At the next
# boot the package's unit merges dpkg's journal and installs again from apt's cache the version
# apt was installing; the screen plays it, and the next nightly run finds nothing in its way.
shipped() { # deb path: the sha256 of a file it ships
    dpkg-deb --fsys-tarfile "$1" | tar -xO ".$2" | sha256sum | cut -d ' ' -f 1
}
changelog=/usr/share/doc/headless-player/changelog.gz
cp "$first_deb" "$work/cut/var/tmp/first.deb"
for case in "prerm|iFR $first_version|$first_deb" "postrm|iHR $first_version|$(cat "$work/newer.deb")"; do
    IFS='|' read -r script state files_of <<<"$case"
    ct cut dpkg -i /var/tmp/first.deb >"$work/cut-downgrade.log" 2>&1 || { cat "$work/cut-downgrade.log" >&2; exit 1; }
    wait_state cut active 30 || true
    playing cut || fail "cut: back at $(version cut): $(prop cut ActiveState): $(prop cut StatusText)"
    sed -i '1a [ "$1" = upgrade ] && [ -e /run/hold-unpack ] && { touch /run/inside-unpack; sleep 600; }' \
        "$work/cut/var/lib/dpkg/info/headless-player.$script"
    ct cut touch /run/hold-unpack
    ct cut apt-get update -q >"$work/cut-update.log" 2>&1 || true
    ct cut systemd-run --quiet --unit="nightly-cut-$script" /usr/bin/unattended-upgrade -v
    inside=$(held_inside /run/inside-unpack)
    held_at=$(ct cut dpkg-query -W -f='${db:Status-Abbrev} ${Version}' headless-player || true)
    # Which version's files are in place: the binary is the same bytes in both, the changelog not.
    changelog_at_cut=$(ct cut sha256sum "$changelog" | cut -d ' ' -f 1)
    binary_at_cut=$(ct cut sha256sum /usr/bin/headless-player | cut -d ' ' -f 1)
    cut_power
    files=new
    [ "$files_of" = "$first_deb" ] && files=old
    if [ -z "$inside" ] || [ "$held_at" != "$state" ] || [ "$changelog_at_cut" != "$(shipped "$files_of" "$changelog")" ] ||
        [ "$binary_at_cut" != "$(shipped "$files_of" /usr/bin/headless-player)" ]; then
        fail "cut in the $script: the upgrade was not held there with the $files files in place (dpkg: $held_at)"
    fi
    boot_after_cut
    healed=$(ct cut dpkg-query -W -f='${db:Status-Abbrev}' headless-player)
    if [ "$healed" = "ii " ] && [ "$(version cut)" = "$newer_version" ] && playing cut &&
        [ "$(ct cut readlink "/proc/$(prop cut MainPID)/exe")" = /usr/bin/headless-player ] &&
        [ "$(ct cut sha256sum "$changelog" | cut -d ' ' -f 1)" = "$(shipped "$(cat "$work/newer.deb")" "$changelog")" ]; then
        pass "cut in the $script of the unpack (dpkg left it \"$held_at\", the $files files in place): at the next boot installed again and playing $newer_version: $(ct cut journalctl -b -q -o cat -u headless-player-finish-upgrade | grep -m 1 'needs a reinstall')"
    else
        fail "cut in the $script: after the boot dpkg has it \"$healed\" at $(version cut), $(prop cut ActiveState): $(ct cut journalctl -b -q -o cat -u headless-player-finish-upgrade)"
    fi
    nightly cut
    if grep -q -i -E 'lock|broken|error' "$work/cut-upgrade.log"; then
        fail "cut in the $script: the next nightly run: $(grep -i -E 'lock|broken|error' "$work/cut-upgrade.log")"
    else
        pass "cut in the $script: the next nightly run goes through: $(tail -n 1 "$work/cut-upgrade.log")"
    fi
done

# Power cut at the trigger step of the same upgrade, after `Setting up headless-player`: another
# package's trigger (a package made here that watches /usr/share/man, where the player's page
# goes, as man-db does) holds while /run says so. headless-player is configured at the new
# version, the other package left half-way, dpkg's journal unmerged. At the next boot the
# package's unit finishes the run, dpkg's log showing that it upgraded headless-player; the
# screen plays, and the next nightly run finds nothing in its way. The same package cut in a
# run of its own, one that did not touch headless-player, is left as it is.
# What the finishing unit itself wrote at this boot.
finishing_said() { ct cut journalctl -b -q -o cat -u headless-player-finish-upgrade _TRANSPORT=stdout; }
trigger=$work/trigger
mkdir -p "$trigger/DEBIAN"
cat >"$trigger/DEBIAN/control" <<'EOF_CONTROL'
Package: headless-player-test-trigger
Version: 1
Architecture: all
Maintainer: headless-player developers <headless-player@example.org>
Description: watches /usr/share/man as man-db does (the fleet test's)
EOF_CONTROL
echo 'interest-noawait /usr/share/man' >"$trigger/DEBIAN/triggers"
cat >"$trigger/DEBIAN/postinst" <<'EOF_POSTINST'
#!/bin/sh
[ -e "/run/hold-$1" ] && { touch /run/inside-trigger; sleep 600; }
exit 0
EOF_POSTINST
chmod 0755 "$trigger/DEBIAN/postinst"
dpkg-deb --root-owner-group --build "$trigger" "$work/cut/var/tmp/trigger.deb" >/dev/null
ct cut dpkg -i /var/tmp/first.deb >"$work/cut-downgrade.log" 2>&1 || { cat "$work/cut-downgrade.log" >&2; exit 1; }
ct cut dpkg -i /var/tmp/trigger.deb >"$work/cut-trigger.log" 2>&1 || { cat "$work/cut-trigger.log" >&2; exit 1; }
wait_state cut active 30 || true
playing cut || fail "cut: back at $(version cut): $(prop cut ActiveState): $(prop cut StatusText)"
ct cut touch /run/hold-triggered
ct cut apt-get update -q >"$work/cut-update.log" 2>&1 || true
ct cut systemd-run --quiet --unit=nightly-cut-trigger /usr/bin/unattended-upgrade -v
inside=$(held_inside /run/inside-trigger)
# shellcheck disable=SC2016
held_at=$(ct cut dpkg-query -W -f='${binary:Package} ${db:Status-Abbrev}${Version}\n' headless-player headless-player-test-trigger |
    tr '\n' ' ' || true)
journal=$(ct cut ls /var/lib/dpkg/updates | wc -l)
cut_power
if [ -z "$inside" ] || [[ $held_at != *"headless-player ii $newer_version "* ]] ||
    [[ $held_at == *"headless-player-test-trigger ii "* ]]; then
    fail "cut at the trigger step: the upgrade was not held there (dpkg: $held_at)"
fi
boot_after_cut
healed=$(ct cut dpkg-query -W -f='${db:Status-Abbrev}' headless-player headless-player-test-trigger | tr -d ' ')
if [ "$healed" = iiii ] && [ "$(version cut)" = "$newer_version" ] && playing cut && [ -z "$(ct cut dpkg --audit)" ]; then
    pass "cut at the trigger step (dpkg left $held_at, $journal entries of its journal unmerged): at the next boot finished and playing $newer_version: $(finishing_said | head -n 1)"
else
    fail "cut at the trigger step: after the boot dpkg has \"$healed\", $(version cut), $(prop cut ActiveState): $(ct cut journalctl -b -q -o cat -u headless-player-finish-upgrade)"
fi
nightly cut
if grep -q -i -E 'lock|broken|error|interrupted' "$work/cut-upgrade.log"; then
    fail "cut at the trigger step: the next nightly run: $(grep -i -E 'lock|broken|error|interrupted' "$work/cut-upgrade.log")"
else
    pass "cut at the trigger step: the next nightly run goes through: $(tail -n 1 "$work/cut-upgrade.log")"
fi
ct cut rm -f /run/hold-triggered
ct cut touch /run/hold-configure
ct cut systemd-run --quiet --unit=other-cut dpkg -i /var/tmp/trigger.deb
inside=$(held_inside /run/inside-trigger)
# shellcheck disable=SC2016
held_at=$(ct cut dpkg-query -W -f='${db:Status-Abbrev}' headless-player-test-trigger || true)
cut_power
boot_after_cut
other=$(ct cut dpkg-query -W -f='${db:Status-Abbrev}' headless-player-test-trigger)
if [ -n "$inside" ] && [ "$held_at" = "iF " ] && [ "$other" = "iF " ] && [ -z "$(finishing_said)" ] && playing cut; then
    pass "a cut in a run that did not touch headless-player: left as it was ($other), nothing said, the screen plays"
else
    fail "a cut in a run that did not touch headless-player: held there: ${inside:-no}, the other package \"$held_at\" at the cut, \"$other\" after the boot; the unit said: $(finishing_said); dpkg's log ends: $(ct cut tail -n 4 /var/log/dpkg.log | tr '\n' '|')"
fi
ct cut dpkg --configure -a >/dev/null 2>&1 || true
ct cut dpkg --purge headless-player-test-trigger >/dev/null 2>&1 || true

# The read-only screen, as docs/fleet.md says: unlocked, upgraded, and booted locked again.
ct locked mount -o remount,rw /
nightly locked
power_off locked
boot locked --read-only
if [ "$(version locked)" = "$newer_version" ] && wait_state locked active 30 && playing locked &&
    [ "$(settings locked)" = "$settings_locked" ]; then
    pass "read-only root: upgraded to $newer_version while unlocked, loops again after the boot"
else
    fail "read-only root: $(version locked), $(prop locked ActiveState): $(prop locked StatusText): $(tail -n 5 "$work/locked-upgrade.log")"
fi
for name in loop once locked cut; do
    audit=$(ct "$name" dpkg --audit)
    [ -z "$audit" ] || fail "$name: dpkg --audit: $audit"
done

for name in loop once locked cut; do
    power_off "$name"
done
if [ $failures -gt 0 ]; then
    echo "fleet: $failures failed" >&2
    exit 1
fi
echo "fleet: all passed"
