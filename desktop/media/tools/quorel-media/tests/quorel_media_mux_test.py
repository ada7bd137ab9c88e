"""Muxing through the developer tool: `quorel-media mux` combines files that
FFmpeg's sources made; `ffprobe` and `quorel-media decode` read the result.

    quorel_media_mux_test.py <quorel-media binary>
"""

import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from media_files import make, with_subtitles

TOOL = None
TIMEOUT = 180
# Decibels: x264 at the muxer's bit rate on a small picture gives some 60; the
# way through RGBA and back some 40 (chroma below).
PICTURE_PSNR = 50



def probe(path, entries):
    result = subprocess.run(["ffprobe", "-v", "error", "-show_entries", entries, "-of", "csv=p=0", path],
                            capture_output=True, text=True, timeout=TIMEOUT)
    return [line for line in result.stdout.splitlines() if line]


def answers(lines):
    """The tool's lines but its progress values: a muxing that lasts past half a second, as one may on a
    busy machine, reports its progress among them."""
    return [line for line in lines if not line.startswith("progress ")]


class MuxTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The cases only read them: made once.
        cls.inputs = tempfile.mkdtemp(prefix="quorel-media-mux-inputs-")
        # A rising tone: its frequency tells where in the file a sample came from.
        cls.sound = make(os.path.join(cls.inputs, "sound.wav"), "-f", "lavfi", "-i",
                         "aevalsrc=exprs='0.5*sin(2*PI*(200+100*t)*t)':s=48000:d=4", "-ac", "2",
                         "-c:a", "pcm_f32le")
        cls.video = make(os.path.join(cls.inputs, "video.mp4"), "-f", "lavfi", "-i",
                         "testsrc2=size=160x120:rate=30:duration=4", "-c:v", "libx264")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.inputs, ignore_errors=True)

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="quorel-media-mux-")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.folder, name)

    def mux(self, out, *options, env=None):
        result = subprocess.run([TOOL, "mux", out, *options], capture_output=True, text=True, timeout=TIMEOUT,
                                env=env)
        return result.returncode, result.stdout.splitlines(), result.stderr

    def samples(self, path, offset, count):
        """`count` float samples of the left channel from `offset` s of a stereo 48 kHz file."""
        raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-ss", str(offset), "-af", "pan=mono|c0=c0",
                              "-f", "f32le", "-"], capture_output=True, timeout=TIMEOUT, check=True).stdout
        return struct.unpack(f"<{count}f", raw[:count * 4])

    def test_audio_alone_into_wav_starts_at_its_offset(self):
        out = self.path("out.wav")
        status, lines, _ = self.mux(out, "--audio", self.sound, "--audio-offset", "2.0")
        self.assertEqual((status, answers(lines)), (0, ["done"]))
        self.assertEqual(probe(out, "stream=codec_name,sample_rate,channels"), ["pcm_f32le,48000,2"])
        self.assertAlmostEqual(float(probe(out, "format=duration")[0]), 2.0, delta=0.03)
        # The first block at or after 2.0 s, moved to 0: the output's start is
        # the input's content from (about) 2.0 s on.
        ours = self.samples(out, 0, 480)
        theirs = self.samples(self.sound, 2.0, 4096)
        shifts = [shift for shift in range(0, 4096 - 480)
                  if max(abs(a - b) for a, b in zip(ours, theirs[shift:shift + 480])) < 1e-4]
        self.assertTrue(shifts and shifts[0] < 2048, shifts)

    def test_video_and_audio_start_near_zero_and_the_videos_own_audio_is_dropped(self):
        video_with_sound = make(self.path("both.mp4"), "-i", self.video, "-f", "lavfi", "-i", "sine=duration=4",
                                "-map", "0:v", "-map", "1:a", "-c:v", "copy", "-c:a", "aac")
        out = self.path("out.mp4")
        status, lines, _ = self.mux(out, "--audio", self.sound, "--audio-offset", "0.25", "--video", video_with_sound,
                                    "--video-offset", "1.5")
        self.assertEqual((status, lines[-1]), (0, "done"))
        streams = probe(out, "stream=codec_name,start_time,duration")
        self.assertEqual([line.split(",")[0] for line in streams], ["h264", "aac"])
        for line in streams:
            self.assertLess(float(line.split(",")[1]), 0.1)
        # 2.5 s of video and 3.75 s of the tone's audio, not the sine's.
        self.assertAlmostEqual(float(streams[0].split(",")[2]), 2.5, delta=0.1)
        self.assertAlmostEqual(float(streams[1].split(",")[2]), 3.75, delta=0.1)

    def test_inputs_with_a_subtitle_track_mux_whole(self):
        # Their subtitle packets come between the others and are never read.
        video = with_subtitles(self.folder, "video.mp4", ["-i", self.video], ["-c:v", "copy"])
        sound = with_subtitles(self.folder, "sound.mp4", ["-i", self.sound], ["-c:a", "aac"])
        out = self.path("out.mp4")
        status, lines, _ = self.mux(out, "--audio", sound, "--video", video)
        self.assertEqual((status, lines[-1]), (0, "done"), lines)
        streams = probe(out, "stream=codec_name,duration")
        self.assertEqual([line.split(",")[0] for line in streams], ["h264", "aac"])
        for line in streams:
            self.assertAlmostEqual(float(line.split(",")[1]), 4.0, delta=0.1)

    def test_the_picture_comes_out_as_it_went_in(self):
        # Against the input, plane by plane: only the encoder's loss, at its
        # bit rate next to nothing; chroma planes swapped, shifted or
        # converted through RGBA and back would show.
        out = self.path("out.mp4")
        status, lines, _ = self.mux(out, "--video", self.video)
        self.assertEqual((status, answers(lines)), (0, ["done"]))
        compared = subprocess.run(["ffmpeg", "-v", "info", "-nostats", "-i", out, "-i", self.video, "-lavfi", "psnr",
                                   "-f", "null", "-"], capture_output=True, text=True, timeout=TIMEOUT, check=True)
        planes = re.search(r"PSNR y:([0-9.]+|inf) u:([0-9.]+|inf) v:([0-9.]+|inf)", compared.stderr)
        self.assertIsNotNone(planes, compared.stderr)
        for name, value in zip("yuv", planes.groups()):
            self.assertGreater(float(value), PICTURE_PSNR, name)

    def test_failures(self):
        out = self.path("out.mp4")
        for options, error in [
                (["--audio", self.sound, "--audio-offset", "9", "--video", self.video],
                 "Encoder has not been initialized correctly, this usually means some outputs did not receive any "
                 "sample."),
                (["--audio", self.sound, "--audio-offset", "-1"], "Start offset must be non-negative"),
                ([], "At least one of audio or video must be enabled"),
                (["--video", self.path("missing.mp4")], "Input file does not exist")]:
            with self.subTest(options=options):
                status, lines, _ = self.mux(out, *options)
                self.assertEqual((status, answers(lines)), (1, [f"error {error}"]))

    def test_progress_is_sent_only_for_muxing_that_lasts(self):
        # A short muxing sends nothing before its first half second: at most
        # one value per half second of the whole run (starting the tool
        # included), none when it all takes less.
        short = make(self.path("short.wav"), "-f", "lavfi", "-i", "sine=duration=0.2", "-c:a", "pcm_f32le")
        started = time.monotonic()
        status, lines, log = self.mux(self.path("short-out.wav"), "--audio", short)
        elapsed = time.monotonic() - started
        self.assertEqual((status, lines[-1]), (0, "done"))
        self.assertLessEqual(len(lines) - 1, int(elapsed / 0.5))
        # With no time between two values, each sample sends one, however fast the machine: the fraction
        # of the sample just written.
        long = make(self.path("long.mp4"), "-f", "lavfi", "-i", "testsrc2=size=160x90:rate=30:duration=2",
                    "-c:v", "libx264", "-preset", "ultrafast")
        status, lines, log = self.mux(self.path("long-out.mp4"), "--video", long,
                                      env=dict(os.environ, QUOREL_TIMINGS="mux_progress_interval=0ms"))
        self.assertEqual(status, 0, lines)
        self.assertEqual(lines[-1], "done")
        values = [float(line.split()[1]) for line in lines if line.startswith("progress ")]
        self.assertTrue(values)
        self.assertEqual(values, sorted(values))
        self.assertTrue(all(0 <= value < 1 for value in values))
        self.assertRegex(log, r"Progress with muxing: \d+\.\d\d% \(\d+\.\d\ds / 2\.\d\ds\)")


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main()
