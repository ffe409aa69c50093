#!/usr/bin/env python3
"""What board.sh reads from outside the emulated board: its QMP socket, its screen and its sound.

  board_check.py qmp SOCKET COMMAND [JSON-ARGUMENTS]  one QMP command; prints its answer
  board_check.py bars IMAGE.ppm                       true when the SMPTE bars fill the screen
  board_check.py tones SOUND.wav FREQUENCY [FROM-SECOND]
                                                      prints the plays of the tone: start, length
"""
import json
import math
import socket
import struct
import sys

# The top two thirds of videotestsrc's SMPTE pattern, left to right: which of red, green and
# blue are lit. Their level (75 % in the pattern) depends on the range the decoder and the sink
# agree on, so a channel is lit from HIGH on and dark up to LOW.
BARS = [(1, 1, 1), (1, 1, 0), (0, 1, 1), (0, 1, 0), (1, 0, 1), (1, 0, 0), (0, 0, 1)]
HIGH, LOW = 140, 64
RATE, CHANNELS = 44100, 2  # what board.sh asks the wav audiodev for (s16)
WINDOW = 0.05  # seconds


def qmp(path, command, arguments=None):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(30)
    sock.connect(path)
    stream = sock.makefile("rw")

    def answer():
        while True:
            reply = json.loads(stream.readline())
            if "return" in reply or "error" in reply:
                return reply

    json.loads(stream.readline())  # the greeting
    stream.write(json.dumps({"execute": "qmp_capabilities"}) + "\n")
    stream.flush()
    answer()
    request = {"execute": command}
    if arguments:
        request["arguments"] = json.loads(arguments)
    stream.write(json.dumps(request) + "\n")
    stream.flush()
    reply = answer()
    print(json.dumps(reply))
    return 0 if "return" in reply else 1


def read_ppm(path):
    with open(path, "rb") as image:
        data = image.read()
    fields, at = [], 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at)
            continue
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    assert fields[0] == b"P6" and fields[3] == b"255", "not an 8-bit PPM"
    return int(fields[1]), int(fields[2]), data[at + 1:]


def bars(path):
    width, height, pixels = read_ppm(path)

    def pixel(x, y):
        at = (y * width + x) * 3
        return tuple(pixels[at:at + 3])

    row = height * 3 // 10
    lit = [x for x in range(width) if max(pixel(x, row)) > 32]
    if not lit:
        print(f"{width}x{height}: row {row} is black")
        return 1
    left, right = lit[0], lit[-1] + 1
    seen = []
    for bar, want in enumerate(BARS):
        x = left + (right - left) * (2 * bar + 1) // 14
        got = pixel(x, row)
        seen.append(got)
        if any(not (value >= HIGH if lit else value <= LOW) for value, lit in zip(got, want)):
            print(f"{width}x{height}, picture {left}..{right}: bar {bar} at x={x} is {got}, not {want}; row: {seen}")
            return 1
    print(f"{width}x{height}: the bars from x={left} to {right}, {right - left} of {width} wide: {seen}")
    return 0


def goertzel(samples, frequency):
    k = 2 * math.cos(2 * math.pi * frequency / RATE)
    s1 = s2 = 0.0
    for x in samples:
        s1, s2 = x + k * s1 - s2, s1
    return s1 * s1 + s2 * s2 - k * s1 * s2


def tones(path, frequency, start=0.0):
    with open(path, "rb") as sound:
        data = sound.read()[44:]  # a killed qemu leaves the header's sizes unwritten
    frames = len(data) // (2 * CHANNELS)
    step = int(RATE * WINDOW)
    first = int(start * RATE)
    plays, current = [], None
    for at in range(first, frames - step, step):
        chunk = struct.unpack_from(f"<{step * CHANNELS}h", data, at * 2 * CHANNELS)
        left = chunk[::CHANNELS]
        energy = sum(x * x for x in left) / step
        on = False
        if energy > 1e5:  # well above silence (-40 dBFS)
            # The tone's own frequency holds most of the window's energy; octaves up or down little.
            wanted = goertzel(left, frequency)
            other = max(goertzel(left, frequency * 2), goertzel(left, frequency / 2))
            on = wanted > 20 * other
        second = at / RATE
        if on and current is None:
            current = [second, second]
        if on:
            current[1] = second + WINDOW
        if not on and current is not None and second - current[1] > 0.1:
            plays.append(current)
            current = None
    if current is not None:
        plays.append(current)
    print(f"length {frames / RATE:.1f}")
    for begin, end in plays:
        if end - begin >= 0.5:
            print(f"{begin:.2f} {end - begin:.2f}")
    return 0


if __name__ == "__main__":
    what = sys.argv[1]
    if what == "qmp":
        sys.exit(qmp(sys.argv[2], sys.argv[3], sys.argv[4] if len(sys.argv) > 4 else None))
    if what == "bars":
        sys.exit(bars(sys.argv[2]))
    if what == "tones":
        sys.exit(tones(sys.argv[2], float(sys.argv[3]), float(sys.argv[4]) if len(sys.argv) > 4 else 0.0))
    sys.exit(2)
