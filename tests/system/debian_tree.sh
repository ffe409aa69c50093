# Debian 12 trees for the system tests, made with debootstrap from the archive this machine's
# apt uses (no host is named here), once, and then taken from a cache.
# shellcheck shell=bash

DEBIAN_SUITE=bookworm
DEBIAN_TREE_CACHE=${HEADLESS_PLAYER_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/headless-player}
# The architecture of the trees made (this machine's unless set: armhf or arm64 is made with
# qemu-user running its programs, see with_foreign_binaries).
DEBIAN_TREE_ARCH=${DEBIAN_TREE_ARCH:-$(dpkg --print-architecture)}
# Kernel modules, one a word: when set, a kernel installed in a tree gets an initramfs of these
# (and what they need) only, rather than initramfs-tools' default of most modules.
DEBIAN_TREE_MODULES=${DEBIAN_TREE_MODULES:-}

# Runs COMMAND... with ARCH's programs run by qemu-user-static through binfmt_misc: a handler
# of this process's own, registered for the command only and removed after it, also when it
# fails. Nothing is registered for this machine's own architecture.
with_foreign_binaries() { # arch command...
    local arch=$1 dir=/proc/sys/fs/binfmt_misc magic mask emulator
    shift
    [ "$arch" != "$(dpkg --print-architecture)" ] || { "$@"; return; }
    case $arch in
    armhf)
        magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00'
        mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
        emulator=/usr/bin/qemu-arm-static
        ;;
    arm64)
        magic='\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
        mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
        emulator=/usr/bin/qemu-aarch64-static
        ;;
    *) echo "no emulator for $arch" >&2; return 1 ;;
    esac
    install_packages qemu-user-static >&2
    mountpoint -q "$dir" || mount -t binfmt_misc binfmt_misc "$dir"
    (
        name=headless-player-$arch-$BASHPID
        # F: the emulator is opened now, so that it runs inside a chroot that has none.
        printf ':%s:M::%s:%s:%s:F\n' "$name" "$magic" "$mask" "$emulator" >"$dir/register"
        trap 'echo -1 >"$dir/$name"' EXIT
        trap 'exit 143' TERM INT HUP
        "$@"
    )
}

# Prints the path of the cached tree NAME, a minbase tree with the packages INCLUDE (a
# comma-separated list, or empty) added, making it first when it is not there yet.
debian_tree() { # name include
    local name=$1 include=$2 tree=$DEBIAN_TREE_CACHE/$1 mirror
    if [ ! -d "$tree" ]; then
        install_packages debootstrap >&2
        # shellcheck disable=SC2016
        mirror=$(apt-get indextargets --format '$(RELEASE) $(REPO_URI)' 'Created-By: Packages' |
            awk -v suite=$DEBIAN_SUITE '$1 == suite { print $2; exit }')
        [ -n "$mirror" ] || { echo "no $DEBIAN_SUITE archive in this machine's apt sources" >&2; return 1; }
        mkdir -p "$DEBIAN_TREE_CACHE"
        rm -rf "$tree.part"
        if [ "$DEBIAN_TREE_ARCH" = "$(dpkg --print-architecture)" ]; then
            debootstrap --variant=minbase ${include:+--include="$include"} "$DEBIAN_SUITE" "$tree.part" "$mirror" \
                >"$DEBIAN_TREE_CACHE/$name.log" 2>&1 || { tail -n 20 "$DEBIAN_TREE_CACHE/$name.log" >&2; return 1; }
        else
            # A foreign tree: the packages unpacked here, then set up by their own programs.
            { debootstrap --arch="$DEBIAN_TREE_ARCH" --foreign --variant=minbase ${include:+--include="$include"} \
                "$DEBIAN_SUITE" "$tree.part" "$mirror" &&
                with_foreign_binaries "$DEBIAN_TREE_ARCH" chroot "$tree.part" /debootstrap/debootstrap --second-stage; } \
                >"$DEBIAN_TREE_CACHE/$name.log" 2>&1 || { tail -n 20 "$DEBIAN_TREE_CACHE/$name.log" >&2; return 1; }
        fi
        mv "$tree.part" "$tree"
    fi
    mkdir -p "$DEBIAN_TREE_CACHE/archives/partial"
    echo "$tree"
}

# Copies the cached tree FROM to TO, able to reach the archive as this machine does (its
# sources, keys and settings).
copy_debian_tree() { # from to
    cp -a --reflink=auto "$1" "$2"
    rm -f "$2/etc/apt/sources.list"
    cp -a /etc/apt/. "$2/etc/apt/"
}

# Prints the path of the cached tree NAME: a copy of the tree BASE with the packages PACKAGE...
# installed by apt in a chroot (nothing started there), made first when it is not there yet.
debian_tree_with() { # name base package...
    local name=$1 base=$2 tree=$DEBIAN_TREE_CACHE/$1
    shift 2
    if [ ! -d "$tree" ]; then
        rm -rf "$tree.part"
        copy_debian_tree "$base" "$tree.part"
        cp -L /etc/resolv.conf "$tree.part/etc/resolv.conf"
        printf '#!/bin/sh\nexit 101\n' >"$tree.part/usr/sbin/policy-rc.d"
        chmod 0755 "$tree.part/usr/sbin/policy-rc.d"
        if [ -n "$DEBIAN_TREE_MODULES" ]; then
            mkdir -p "$tree.part/etc/initramfs-tools/conf.d" "$tree.part/usr/share/initramfs-tools/modules.d"
            echo MODULES=list >"$tree.part/etc/initramfs-tools/conf.d/modules-list.conf"
            # shellcheck disable=SC2086 # one module a word
            printf '%s\n' $DEBIAN_TREE_MODULES >"$tree.part/usr/share/initramfs-tools/modules.d/board"
        fi
        with_foreign_binaries "$DEBIAN_TREE_ARCH" unshare --mount --propagation private --pid --fork --kill-child sh -euc '
            tree=$1 archives=$2
            shift 2
            mount -t proc proc "$tree/proc"
            mount --rbind /dev "$tree/dev"
            mount --bind "$archives" "$tree/var/cache/apt/archives"
            chroot "$tree" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
                sh -euc "apt-get update -q && apt-get install -y -q --no-install-recommends \"\$@\"" install "$@"
        ' tree "$tree.part" "$DEBIAN_TREE_CACHE/archives" "$@" >"$DEBIAN_TREE_CACHE/$name.log" 2>&1 ||
            { tail -n 20 "$DEBIAN_TREE_CACHE/$name.log" >&2; return 1; }
        rm -f "$tree.part/usr/sbin/policy-rc.d" "$tree.part/etc/resolv.conf"
        rm -rf "$tree.part/var/lib/apt/lists/"*
        mv "$tree.part" "$tree"
    fi
    echo "$tree"
}

# Waits for the container that systemd-nspawn, our process NSPAWN, boots: echoes the PID of its
# init once its manager has finished the boot (running or degraded). False, with the end of the
# container's LOG, when it does not start or its systemd does not come up.
container_booted() { # nspawn-pid log
    local nspawn=$1 log=$2 leader='' waited=0 state tries=0
    until leader=$(pgrep -P "$nspawn" | head -n 1) && [ -n "$leader" ]; do
        sleep 0.1
        waited=$((waited + 1))
        if [ $waited -gt 300 ] || ! kill -0 "$nspawn" 2>/dev/null; then
            cat "$log" >&2
            echo "the container did not start" >&2
            return 1
        fi
    done
    # Its manager answers once it has set up its socket; then it waits for the boot to finish.
    # Until the manager has marked the boot (/run/systemd/system) systemctl says "offline".
    until state=$(timeout 120 nsenter --target "$leader" --all --root --wd -- \
        systemctl is-system-running --wait 2>&1) || [[ $state != *"Failed to connect"* && $state != offline ]]; do
        tries=$((tries + 1))
        [ $tries -lt 100 ] || break
        sleep 0.2
    done
    case $state in
        running | degraded) echo "$leader" ;;
        *)
            tail -n 40 "$log" >&2
            echo "the container's systemd did not come up: $state" >&2
            return 1
            ;;
    esac
}

# systemd-nspawn puts itself and its container in cgroups below the one it is started in: a
# cgroup of the test's own, NAME, below this process's in the unified hierarchy. Echoes its path.
test_cgroup() { # name
    local unified cgroup
    unified=$(findmnt -n -t cgroup2 -o TARGET | head -n 1)
    [ -n "$unified" ] || { echo "no unified cgroup hierarchy mounted" >&2; return 1; }
    cgroup=$unified$(sed -n 's/^0:://p' /proc/self/cgroup)
    cgroup=${cgroup%/}/$1
    mkdir "$cgroup" && echo "$cgroup"
}
# What a test leaves at its end: whatever still runs in its cgroup, then the cgroups, deepest
# first, and the mounts below its WORK folder.
remove_test_cgroup() { # cgroup work
    local pid mount
    find "$1" -name cgroup.procs -exec cat {} + 2>/dev/null | while read -r pid; do
        kill -KILL "$pid" 2>/dev/null || true
    done
    sleep 0.2
    find "$1" -depth -type d -exec rmdir {} + 2>/dev/null || true
    for mount in $(findmnt -n -l -o TARGET | grep "^$2/" | sort -r); do
        umount -l "$mount" 2>/dev/null || true
    done
}

# Prints the first shell block (```sh) of the Markdown file FILE after its first line that
# matches the extended regular expression AFTER: the commands the page tells a person to type.
readme_block() { # file after
    awk -v after="$2" 'seen == 0 && $0 ~ after { seen = 1; next }
        seen == 1 && /^ *```sh$/ { seen = 2; next }
        seen == 2 && /^ *```$/ { exit }
        seen == 2 { sub(/^  /, ""); print }' "$1"
}
