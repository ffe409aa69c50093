#!/usr/bin/env bash
# Makes the media the end-to-end tests play, with the framework's own command-line tools.
# Usage: make_fixtures.sh DIR [MEDIA_DAMAGE...]
# MEDIA_DAMAGE (with whatever runs it) makes the damaged copies; without it they are left out.
set -euo pipefail
dir=${1:?usage: make_fixtures.sh DIR [MEDIA_DAMAGE...]}
shift
damage=("$@")
mkdir -p "$dir"
cd "$dir"

make() { # name pipeline...
    local name=$1
    shift
    [ -s "$name" ] && return 0
    gst-launch-1.0 -q "$@" ! filesink location="$name.part"
    mv "$name.part" "$name"
}

tone() { # seconds as a count of 10 ms buffers
    echo audiotestsrc num-buffers="$1" samplesperbuffer=441 ! audio/x-raw,rate=44100,channels=1 ! audioconvert
}
video() { # frames at 25 per second
    echo videotestsrc num-buffers="$1" ! video/x-raw,width=160,height=120,framerate=25/1 ! vp8enc
}

# The two slow ones are made beside the rest.
# Five seconds of 1280x720 noise at 60 frames a second: decoding it takes about half a core.
make snow.webm videotestsrc num-buffers=300 pattern=snow ! video/x-raw,width=1280,height=720,framerate=60/1 \
    ! vp8enc deadline=1 target-bitrate=20000000 ! webmmux &
snow=$!
# Three 4096x4096 PNG frames at one a second: each takes about a quarter of a second to decode.
make frames.avi videotestsrc num-buffers=3 pattern=snow ! video/x-raw,width=4096,height=4096,framerate=1/1 \
    ! pngenc compression-level=1 ! avimux &
frames=$!

# shellcheck disable=SC2046
make tone.ogg $(tone 300) ! vorbisenc ! oggmux
# shellcheck disable=SC2046
make short.ogg $(tone 100) ! vorbisenc ! oggmux
# shellcheck disable=SC2046
make five.ogg $(tone 500) ! vorbisenc ! oggmux
# shellcheck disable=SC2046
make clip.webm $(video 50) ! webmmux
# No duration in the header, as browsers record it.
# shellcheck disable=SC2046
make streamable.webm $(video 75) ! webmmux streamable=true
# Raw MPEG audio frames: nothing tells the length before the end.
# shellcheck disable=SC2046
make raw.mp3 $(tone 300) ! lamemp3enc
# Thirty seconds, to be damaged and cut short below.
# shellcheck disable=SC2046
make thirty.flac $(tone 3000) ! flacenc
# shellcheck disable=SC2046
make thirty.mkv $(tone 3000) ! vorbisenc ! queue ! mux. $(video 750) ! queue ! matroskamux name=mux

[ -s not-media.txt ] || printf 'This is a shopping list, not a film.\nmilk\neggs\n' > not-media.txt

# A copy interrupted after a third: the header still says 30 s, the data ends after about 10.
if [ ! -s cut.mkv ]; then
    head -c $(($(stat -c %s thirty.mkv) / 3)) thirty.mkv >cut.mkv.part
    mv cut.mkv.part cut.mkv
fi
if [ ${#damage[@]} -gt 0 ]; then
    # Every 500th byte of the middle fifth flipped: the decoder gives up there, about 11 s in.
    [ -s damaged.flac ] || "${damage[@]}" flip thirty.flac damaged.flac 500
    # Five seconds whose last page claims a length just under the largest the framework counts
    # (a granule of 44100 a second).
    [ -s absurd.ogg ] || "${damage[@]}" ogg-granule five.ogg absurd.ogg $(((9223372036854775807 / 1000000000 - 1) * 44100))
fi
wait "$snow"
wait "$frames"
