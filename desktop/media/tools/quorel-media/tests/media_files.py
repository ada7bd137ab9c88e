"""Media files for the tool's tests, made by the ffmpeg command line."""

import os
import struct
import subprocess

TIMEOUT = 180


def make(path, *inputs_and_options):
    """Runs ffmpeg with the arguments and `path` as its output; returns `path`."""
    subprocess.run(["ffmpeg", "-v", "error", "-y", *inputs_and_options, path], check=True, timeout=TIMEOUT)
    return path


def with_subtitles(folder, name, inputs, options):
    """An MP4 of the inputs with a mov_text subtitle track after their streams,
    each input mapped whole."""
    srt = os.path.join(folder, name + ".srt")
    with open(srt, "w") as out:
        out.write("1\n00:00:00,000 --> 00:00:00,900\nhello\n")
    count = sum(1 for word in inputs if word == "-i")
    maps = [word for index in range(count + 1) for word in ("-map", str(index))]
    return make(os.path.join(folder, name), *inputs, "-i", srt, *maps, *options, "-c:s", "mov_text")


def without_pixel_format(folder, name="no_format.avi"):
    """An H.263 stream without a single frame: its pixel format is unknown."""
    return make(os.path.join(folder, name), "-f", "lavfi", "-i", "testsrc=size=128x96:rate=25:duration=0.04",
                "-c:v", "h263", "-frames:v", "0")


def claiming_rate(folder, name, rate):
    """A 16-bit mono WAV whose header claims `rate` Hz for its 8000 Hz samples."""
    path = make(os.path.join(folder, name), "-f", "lavfi", "-i", "sine=sample_rate=8000:duration=0.5",
                "-c:a", "pcm_s16le", "-bitexact")
    with open(path, "r+b") as wav:
        header = wav.read(36)
        assert header[12:16] == b"fmt ", header
        wav.seek(24)
        wav.write(struct.pack("<II", rate, rate * 2))
    return path
