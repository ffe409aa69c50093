#!/usr/bin/env bash
# Makes the media the end-to-end tests play, with the framework's own command-line tools.
set -euo pipefail
dir=${1:?usage: make_fixtures.sh DIR}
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

# shellcheck disable=SC2046
make tone.ogg $(tone 300) ! vorbisenc ! oggmux
# shellcheck disable=SC2046
make short.ogg $(tone 100) ! vorbisenc ! oggmux
# shellcheck disable=SC2046
make clip.webm $(video 50) ! webmmux
# No duration in the header, as browsers record it.
# shellcheck disable=SC2046
make streamable.webm $(video 75) ! webmmux streamable=true
# Raw MPEG audio frames: nothing tells the length before the end.
# shellcheck disable=SC2046
make raw.mp3 $(tone 300) ! lamemp3enc

[ -s not-media.txt ] || printf 'This is a shopping list, not a film.\nmilk\neggs\n' > not-media.txt
