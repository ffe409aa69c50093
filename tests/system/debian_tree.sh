# Debian 12 trees for the system tests, made with debootstrap from the archive this machine's
# apt uses (no host is named here), once, and then taken from a cache.
# shellcheck shell=bash

DEBIAN_SUITE=bookworm
DEBIAN_TREE_CACHE=${HEADLESS_PLAYER_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/headless-player}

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
        debootstrap --variant=minbase ${include:+--include="$include"} "$DEBIAN_SUITE" "$tree.part" "$mirror" \
            >"$DEBIAN_TREE_CACHE/$name.log" 2>&1 || { tail -n 20 "$DEBIAN_TREE_CACHE/$name.log" >&2; return 1; }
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
