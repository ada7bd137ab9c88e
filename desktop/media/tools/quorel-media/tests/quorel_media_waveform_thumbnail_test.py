"""Waveforms and thumbnails through the developer tool, on files that
FFmpeg's sources made.

    quorel_media_waveform_thumbnail_test.py <quorel-media binary>
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from media_files import claiming_rate, make, with_subtitles, without_pixel_format

TOOL = None
TIMEOUT = 120



def video_source(size="64x48", duration="1"):
    return ["-f", "lavfi", "-i", f"testsrc2=size={size}:rate=30:duration={duration}"]


class WaveformThumbnailTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="quorel-media-waveform-")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.folder, name)

    def run_tool(self, *args):
        result = subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=TIMEOUT)
        return result.returncode, result.stdout.splitlines()

    def waveform(self, path, *buckets):
        status, lines = self.run_tool("waveform", path, *buckets)
        self.assertEqual(status, 0, lines)
        words = lines[0].split()
        self.assertEqual(words[0], "waveform")
        data = bytes.fromhex(words[2]) if len(words) > 2 else b""
        self.assertEqual(int(words[1]), len(data))
        return data

    def levels(self, name, values, rate=16000):
        """A 16 kHz mono float WAV holding each value for 160 samples."""
        expression = "+".join(f"{value}*between(n,{i * 160},{i * 160 + 159})" for i, value in enumerate(values))
        return make(self.path(name), "-f", "lavfi", "-i",
                    f"aevalsrc=exprs='{expression}':s={rate}:n=160:d={len(values) * 0.01}", "-c:a", "pcm_f32le")

    def test_silence_lengths_and_bucket_counts(self):
        silent = make(self.path("silent.wav"), "-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-t", "1.005",
                      "-c:a", "pcm_f32le")
        data = self.waveform(silent)
        self.assertEqual(len(data), 202)
        self.assertEqual(set(data), {127})
        exact = make(self.path("exact.wav"), "-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-t", "0.5",
                     "-c:a", "pcm_f32le")
        self.assertEqual(len(self.waveform(exact)), 100)
        self.assertEqual(self.waveform(exact, "16001"), b"")
        self.assertEqual(self.waveform(exact, "0"), b"")

    def test_the_curve_stretches_quiet_values_away_from_the_middle(self):
        path = self.levels("levels.wav", [0.1, -0.1, 0.5, -0.5, 1, -1])
        data = self.waveform(path)
        pairs = [tuple(data[i:i + 2]) for i in range(0, len(data), 2)]
        # A steady level is both the bucket's minimum and its maximum: -0.5
        # gives 15 as a minimum, 0 as a maximum; 0.1 gives 169 and 162.
        self.assertEqual(pairs, [(169, 162), (92, 85), (255, 239), (15, 0), (255, 255), (0, 0)])

    def test_media_without_audio_and_missing_files(self):
        video = make(self.path("video.mp4"), *video_source(), "-c:v", "libx264")
        self.assertEqual(self.waveform(video), b"")
        self.assertEqual(self.run_tool("waveform", self.path("missing.wav")),
                         (1, ["error unable to open decoder: Input file does not exist"]))

    def test_mp3_and_subtitled_media_give_their_whole_waveform(self):
        # An MP3 frame resampled to 16 kHz may come out empty at first: the
        # waveform goes on past it.
        cases = [(make(self.path(f"tone{rate}.mp3"), "-f", "lavfi", "-i", f"sine=sample_rate={rate}:duration=1",
                       "-c:a", "libmp3lame"), 1.0) for rate in (32000, 44100, 48000)]
        cases.append((with_subtitles(self.folder, "subtitled.mp4", [*video_source(), "-f", "lavfi", "-i",
                                                                    "sine=duration=1"],
                                     ["-c:v", "libx264", "-c:a", "aac"]), 1.0))
        for path, seconds in cases:
            with self.subTest(path=os.path.basename(path)):
                data = self.waveform(path)
                # 200 bytes a second, less the resampler's delay at the end.
                self.assertGreater(len(data), 200 * seconds * 0.95)
                self.assertLessEqual(len(data), 200 * seconds + 20)
                self.assertGreater(max(data), 140)

    def test_refused_streams_fail_waveform_and_thumbnail(self):
        out = self.path("out.jpg")
        no_format = without_pixel_format(self.folder)
        self.assertEqual(self.run_tool("thumbnail", no_format, "0", "200", "200", out),
                         (1, ["error Unsupported pixel format"]))
        self.assertEqual(self.run_tool("waveform", no_format),
                         (1, ["error unable to open decoder: Unsupported pixel format"]))
        fast = claiming_rate(self.folder, "fast.wav", 537000000)
        self.assertEqual(self.run_tool("waveform", fast),
                         (1, ["error unable to open decoder: Unsupported sample rate 537000000 Hz"]))
        # The thumbnail never sets up the audio: a picture-less file has no frame.
        self.assertEqual(self.run_tool("thumbnail", fast, "0", "200", "200", out),
                         (1, ["error no video sample found"]))

    def test_thumbnails_fit_the_box(self):
        for size, expected in [("1920x1080", "200 112"), ("1080x1920", "112 200"), ("64x64", "200 200"),
                               ("100x50", "200 100")]:
            with self.subTest(size=size):
                video = make(self.path(f"{size}.mp4"), *video_source(size=size, duration="0.2"), "-c:v", "libx264")
                out = self.path(f"{size}.jpg")
                status, lines = self.run_tool("thumbnail", video, "0", "200", "200", out)
                self.assertEqual(status, 0, lines)
                self.assertTrue(lines[0].startswith(f"thumbnail {expected} "), lines)
                self.assertEqual(int(lines[0].split()[3]), os.path.getsize(out))
                probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height",
                                        "-of", "csv=p=0", out], capture_output=True, text=True, timeout=TIMEOUT)
                self.assertEqual(probe.stdout.strip(), "mjpeg," + expected.replace(" ", ","))

    def test_thumbnails_need_a_frame_of_the_media(self):
        out = self.path("out.jpg")
        sound = make(self.path("sound.wav"), "-f", "lavfi", "-i", "sine=duration=1")
        self.assertEqual(self.run_tool("thumbnail", sound, "0", "200", "200", out), (1, ["error no video sample found"]))
        video = make(self.path("clip.mp4"), *video_source(), "-c:v", "libx264")
        self.assertEqual(self.run_tool("thumbnail", video, "5", "200", "200", out), (1, ["error no video sample found"]))
        status, lines = self.run_tool("thumbnail", video, "0.5", "200", "200", out)
        self.assertEqual(status, 0, lines)
        # Audio that starts a second ahead of the video would fill the first
        # ten results; the thumbnail reads no audio, so it finds the frame.
        late = make(self.path("late.mkv"), "-f", "lavfi", "-i", "sine=duration=3", "-itsoffset", "1",
                    *video_source(), "-map", "0:a", "-map", "1:v", "-c:v", "libx264", "-c:a", "pcm_s16le")
        status, lines = self.run_tool("decode", late, "--max", "11")
        self.assertNotIn("video", " ".join(line.split()[0] for line in lines[1:]))
        status, lines = self.run_tool("thumbnail", late, "0", "200", "200", out)
        self.assertEqual(status, 0, lines)
        self.assertTrue(lines[0].startswith("thumbnail 200 150 "), lines)

    def test_a_subtitle_track_does_not_keep_the_thumbnail_from_its_frame(self):
        out = self.path("out.jpg")
        for seconds in ["0", "0.5"]:
            with self.subTest(seconds=seconds):
                subtitled = with_subtitles(self.folder, f"subtitled{seconds}.mp4", video_source(), ["-c:v", "libx264"])
                status, lines = self.run_tool("thumbnail", subtitled, seconds, "200", "200", out)
                self.assertEqual(status, 0, lines)
                self.assertTrue(lines[0].startswith("thumbnail 200 150 "), lines)


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main()
