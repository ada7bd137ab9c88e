"""Recovery through the developer tool: `quorel-media recover` rewrites files
that ffmpeg made and the test cut short; `ffprobe` reads what it wrote.

    quorel_media_recover_test.py <quorel-media binary>
"""

import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from media_files import make

TOOL = None
TIMEOUT = 120



def video_source(rate="30", duration="2"):
    return ["-f", "lavfi", "-i", f"testsrc2=size=64x48:rate={rate}:duration={duration}"]


def sine_source(duration="2"):
    return ["-f", "lavfi", "-i", f"sine=frequency=440:sample_rate=48000:duration={duration}"]


def packet_times(path):
    """Each packet's pts in seconds, as ffprobe reads them."""
    result = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "packet=pts_time", "-of", "csv=p=0", path],
                            capture_output=True, text=True, timeout=TIMEOUT, check=True)
    return [float(line) for line in result.stdout.split()]


def recorded(path, *options, frames="60"):
    """A recording as the capture service writes it: fragmented H.264."""
    return make(path, *video_source(), "-frames:v", frames, "-c:v", "libx264", "-g", "10",
                "-movflags", "frag_keyframe+empty_moov", *options)


class RecoverTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="quorel-media-recover-")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.folder, name)

    def recover(self, source, target):
        result = subprocess.run([TOOL, "recover", source, target], capture_output=True, text=True, timeout=TIMEOUT)
        return result.returncode, result.stdout.splitlines()

    def duration(self, lines):
        self.assertTrue(lines[-1].startswith("duration "), lines)
        return float(lines[-1].split()[1])

    def test_files_recovery_cannot_take_are_refused(self):
        clip = recorded(self.path("clip.mp4"))
        shutil.copy(clip, self.path("clip.MP4"))
        both = make(self.path("both.mov"), *video_source(), *sine_source(), "-c:v", "libx264", "-c:a", "aac")
        empty = self.path("empty.mp4")
        with open(clip, "rb") as whole, open(empty, "wb") as header:
            data = whole.read()
            header.write(data[:data.index(b"moof") - 4])
        # Only the demuxers of recordings may read the input.
        matroska = make(self.path("clip.mkv"), *video_source(), "-c:v", "libx264")
        for source, error in [(self.path("clip.MP4"), "Unsupported file type"),
                              (self.path("missing.mp4"), "Input file does not exist"),
                              (both, "Expected a single stream, found 2"),
                              (empty, "No packets found"),
                              (matroska, "Invalid argument")]:
            with self.subTest(source=os.path.basename(source)):
                self.assertEqual(self.recover(source, self.path("out.mp4")), (1, [f"error {error}"]))

    def test_duration_is_the_last_packet_plus_the_average_spacing(self):
        # 300 packets of 1/30 s, the last starting at 9.9667 s.
        source = make(self.path("ten.mov"), *video_source(duration="10"), "-c:v", "libx264", "-bf", "0")
        status, lines = self.recover(source, self.path("out.mov"))
        self.assertEqual(status, 0, lines)
        last = 299 / 30
        self.assertAlmostEqual(self.duration(lines), last + last / 299, places=4)
        self.assertEqual(len(packet_times(self.path("out.mov"))), 300)

    def test_a_fragmented_recording_cut_in_its_middle_keeps_the_packets_before_the_cut(self):
        source = recorded(self.path("cut.mp4"))
        whole = packet_times(source)
        with open(source, "r+b") as cut:
            cut.truncate(os.path.getsize(source) * 2 // 3)
        status, lines = self.recover(source, self.path("out.mp4"))
        self.assertEqual(status, 0, lines)
        saved = packet_times(self.path("out.mp4"))
        self.assertTrue(10 <= len(saved) < len(whole), (len(saved), len(whole)))
        # The same packets, up to the muxer's shift of the start.
        shift = sorted(saved)[0] - sorted(whole)[0]
        for ours, theirs in zip(sorted(saved), sorted(whole[:len(saved)])):
            self.assertAlmostEqual(ours - shift, theirs, delta=0.001)

    def test_timestamps_are_rescaled_together_into_another_container(self):
        # Matroska counts milliseconds: pts rescaled without dts would put
        # B-frames' decoding after their presentation.
        source = recorded(self.path("clip.mp4"))
        status, lines = self.recover(source, self.path("out.mkv"))
        self.assertEqual(status, 0, lines)
        self.assertEqual(len(packet_times(self.path("out.mkv"))), 60)
        decoded = subprocess.run([TOOL, "decode", self.path("out.mkv")], capture_output=True, text=True,
                                 timeout=TIMEOUT).stdout.split("\n")
        self.assertEqual(sum(1 for line in decoded if line.startswith("video ")), 60)

    def test_a_cut_wav_is_rewritten_with_its_sizes(self):
        source = make(self.path("sound.wav"), *sine_source(), "-c:a", "pcm_f32le")
        with open(source, "r+b") as cut:
            cut.truncate(44 + 48000 * 4)  # about 1 s of the 2 s
        status, lines = self.recover(source, self.path("out.wav"))
        self.assertEqual(status, 0, lines)
        self.assertAlmostEqual(self.duration(lines), 1.0, delta=0.05)
        probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                                self.path("out.wav")], capture_output=True, text=True, timeout=TIMEOUT)
        self.assertAlmostEqual(float(probe.stdout), 1.0, delta=0.05)

    def test_progress_is_sent_at_most_twice_a_second(self):
        # A recording arriving through a pipe over about three seconds.
        source = recorded(self.path("source.mp4"), frames="300")
        fifo = self.path("slow.mp4")
        os.mkfifo(fifo)
        with open(source, "rb") as whole:
            data = whole.read()

        def feed():
            with open(fifo, "wb") as pipe:
                for start in range(0, len(data), len(data) // 30):
                    pipe.write(data[start:start + len(data) // 30])
                    pipe.flush()
                    time.sleep(0.1)

        feeder = threading.Thread(target=feed)
        feeder.start()
        process = subprocess.Popen([TOOL, "recover", fifo, self.path("out.mp4")], stdout=subprocess.PIPE, text=True)
        arrivals = []
        with process.stdout:
            for line in process.stdout:
                arrivals.append((time.monotonic(), line.strip()))
        self.assertEqual(process.wait(timeout=TIMEOUT), 0)
        feeder.join()
        progress = [at for at, line in arrivals if line.startswith("progress ")]
        self.assertTrue(arrivals[-1][1].startswith("duration "), arrivals)
        self.assertGreaterEqual(len(progress), 2)
        for earlier, later in zip(progress, progress[1:]):
            self.assertGreater(later - earlier, 0.4)


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main()
