"""Decoding through the developer tool: `quorel-media decode` opens files that
FFmpeg's `testsrc2` and `sine` sources made and prints each `next`.

    quorel_media_decode_test.py <quorel-media binary>
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from media_files import claiming_rate, make, with_subtitles, without_pixel_format

TOOL = None
TIMEOUT = 120



def video_source(size="64x48", rate="30", duration="1"):
    return ["-f", "lavfi", "-i", f"testsrc2=size={size}:rate={rate}:duration={duration}"]


def sine_source(rate=48000, duration="1"):
    return ["-f", "lavfi", "-i", f"sine=frequency=440:sample_rate={rate}:duration={duration}"]


class Result:
    def __init__(self, completed):
        self.status = completed.returncode
        self.lines = completed.stdout.splitlines()
        self.log = completed.stderr

    def samples(self, kind):
        """(seconds, fields...) of each line of the kind."""
        found = []
        for line in self.lines:
            words = line.split()
            if words[0] == kind:
                found.append((int(words[1]) / int(words[2]), *words[3:]))
        return found

    def kinds(self):
        return {line.split()[0] for line in self.lines[1:]}


class DecodeTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="quorel-media-decode-")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.folder, name)

    def decode(self, path, *options):
        return Result(subprocess.run([TOOL, "decode", path, *options], capture_output=True, text=True,
                                     timeout=TIMEOUT))

    def test_one_kind_of_stream_yields_only_that_kind_and_the_end_stays(self):
        audio = make(self.path("audio.wav"), *sine_source())
        video = make(self.path("video.mp4"), *video_source(), "-c:v", "libx264")
        for path, kind, count in [(audio, "audio", None), (video, "video", 30)]:
            for seek in [[], ["--seek=0.5"]]:
                with self.subTest(kind=kind, seek=seek):
                    result = self.decode(path, *seek)
                    self.assertEqual(result.status, 0, result.lines)
                    self.assertEqual(result.lines[0], "duration 1")
                    self.assertEqual(result.kinds(), {kind, "end"})
                    self.assertEqual(result.lines[-3:], ["end"] * 3)
                    if count and not seek:
                        self.assertEqual(len(result.samples(kind)), count)

    def test_rgba_must_be_among_the_formats_only_when_there_is_video(self):
        video = make(self.path("video.mp4"), *video_source(), "-c:v", "libx264")
        result = self.decode(video, "--formats", "NV12,BGRA")
        self.assertEqual((result.status, result.lines),
                         (1, ["error Unsupported video format. Vidframe decoder only supports RGBA"]))
        self.assertEqual(self.decode(video, "--formats", "RGBA", "--max", "1").lines[1:], ["video 0 15360 64x48 RGBA"])
        audio = make(self.path("audio.wav"), *sine_source())
        result = self.decode(audio, "--formats", "NV12")
        self.assertEqual(result.status, 0)
        self.assertEqual(result.kinds(), {"audio", "end"})

    def test_failed_opens_print_the_error(self):
        result = self.decode(self.path("missing.mp4"))
        self.assertEqual((result.status, result.lines), (1, ["error Input file does not exist"]))
        with open(self.path("text.mp4"), "w") as text:
            text.write("not a media file\n")
        result = self.decode(self.path("text.mp4"))
        self.assertEqual((result.status, result.lines), (1, ["error Invalid data found when processing input"]))

    def test_only_the_file_protocol_is_opened(self):
        # A file whose name FFmpeg would otherwise read as its "subfile"
        # protocol wrapping the clip beside it.
        make(self.path("clip.mp4"), *video_source(), "-c:v", "libx264")
        name = "subfile,,start,0,end,0,,:clip.mp4"
        shutil.copy(self.path("clip.mp4"), self.path(name))
        result = Result(subprocess.run([TOOL, "decode", name], capture_output=True, text=True, timeout=TIMEOUT,
                                       cwd=self.folder))
        self.assertEqual((result.status, result.lines), (1, ["error Invalid argument"]))
        self.assertIn("Protocol 'subfile' not on whitelist 'file'!", result.log)

    def test_packets_of_streams_not_decoded_are_never_an_error(self):
        three = make(self.path("three.mkv"), *video_source(), *sine_source(), *sine_source(rate=44100),
                     "-map", "0", "-map", "1", "-map", "2", "-c:v", "libx264", "-c:a", "flac")
        subtitled = with_subtitles(self.folder, "subtitled.mp4", [*video_source(), *sine_source()],
                                   ["-c:v", "libx264", "-c:a", "aac"])
        for path in [three, subtitled]:
            with self.subTest(path=os.path.basename(path)):
                result = self.decode(path)
                self.assertEqual(result.status, 0, result.lines)
                self.assertEqual(result.kinds(), {"video", "audio", "end"})
                self.assertEqual(len(result.samples("video")), 30)
                # One audio stream only: a second of it (AAC adds its priming).
                audio = result.samples("audio")
                total = sum(int(samples) for _, samples, _ in audio)
                self.assertGreater(total, 44100 * 0.95)
                self.assertLessEqual(total, 44100 * 1.01)

    def test_streams_the_decoder_cannot_take_are_refused_at_opening(self):
        # Each would abort the process in swscale, or make FFmpeg allocate
        # gigabytes, if it were opened.
        cases = [
            (without_pixel_format(self.folder), [], "error Unsupported pixel format"),
            (make(self.path("wide.png"), "-f", "lavfi", "-i", "color=size=8200x8", "-frames:v", "1"), [],
             "error Unsupported frame size 8200x8"),
            (make(self.path("tall.png"), "-f", "lavfi", "-i", "color=size=16x8200", "-frames:v", "1"), [],
             "error Unsupported frame size 16x8200"),
            (claiming_rate(self.folder, "one.wav", 1), [], "error Unsupported sample rate 1 Hz"),
            (claiming_rate(self.folder, "low.wav", 999), [], "error Unsupported sample rate 999 Hz"),
            (claiming_rate(self.folder, "high.wav", 768001), [], "error Unsupported sample rate 768001 Hz"),
            (claiming_rate(self.folder, "giga.wav", 1900000000), [], "error Unsupported sample rate 1900000000 Hz"),
            (make(self.path("sound.wav"), *sine_source()), ["--rate", "999"], "error Unsupported sample rate 999 Hz"),
        ]
        for path, options, error in cases:
            with self.subTest(path=os.path.basename(path), options=options):
                result = self.decode(path, *options)
                self.assertEqual((result.status, result.lines), (1, [error]))
        # The limits themselves are taken.
        for path, options, kind in [
            (make(self.path("widest.png"), "-f", "lavfi", "-i", "color=size=8192x8", "-frames:v", "1"), [], "video"),
            (claiming_rate(self.folder, "lowest.wav", 1000), ["--rate", "768000"], "audio"),
            (claiming_rate(self.folder, "highest.wav", 768000), ["--rate", "48000"], "audio"),
        ]:
            with self.subTest(path=os.path.basename(path)):
                result = self.decode(path, *options, "--max", "1")
                self.assertEqual(result.status, 0, result.lines)
                self.assertEqual(result.kinds(), {kind})

    def test_a_negative_seek_warns_and_starts_at_zero(self):
        path = make(self.path("both.mp4"), *video_source(), *sine_source(), "-c:v", "libx264", "-c:a", "aac")
        result = self.decode(path, "--seek=-2.5")
        self.assertIn("Time must be zero or more for decoding, received: -2.5", result.log)
        for line in ["Decoder diagnostics:", f" - Input file: {path}", " - Duration: 1 seconds", " - Video diagnostics:",
                     "  - Stream index: 0", " - Audio diagnostics:", "  - Stream index: 1"]:
            self.assertIn(line, result.log)
        # Threaded decoding may hand audio blocks over before the first
        # picture: each kind's first comes from the start.
        self.assertEqual(next(line for line in result.lines if line.startswith("video ")), "video 0 15360 64x48 RGBA")
        self.assertTrue(next(line for line in result.lines if line.startswith("audio ")).startswith("audio 0 "))

    def test_nothing_before_the_seek_time_is_returned(self):
        path = make(self.path("both.mp4"), *video_source(duration="3"), *sine_source(duration="3"),
                    "-c:v", "libx264", "-g", "30", "-c:a", "aac")
        for target in [0.5, 1.25, 2.0]:
            with self.subTest(target=target):
                result = self.decode(path, f"--seek={target}")
                video, audio = result.samples("video"), result.samples("audio")
                self.assertTrue(video and audio)
                self.assertGreaterEqual(min(t for t, *_ in video + audio), target)
                # The frame on the target itself is delivered.
                self.assertAlmostEqual(video[0][0], target, delta=1 / 30)

    def test_a_container_without_duration_gives_zero(self):
        with open(self.path("pipe.mkv"), "wb") as out:
            subprocess.run(["ffmpeg", "-v", "error", *video_source(), "-c:v", "libx264", "-f", "matroska", "-"],
                           stdout=out, check=True, timeout=TIMEOUT)
        self.assertEqual(self.decode(self.path("pipe.mkv"), "--max", "1").lines[0], "duration 0")

    def test_audio_is_resampled_to_the_rate_and_layout_asked_for(self):
        path = make(self.path("audio.wav"), *sine_source(), "-ac", "2")
        for rate in ["16000", "48000"]:
            with self.subTest(rate=rate):
                result = self.decode(path, "--rate", rate, "--layout", "Stereo")
                audio = result.samples("audio")
                total = sum(int(samples) for _, samples, _ in audio)
                # The resampler's delay at the end is not delivered.
                self.assertLessEqual(total, int(rate))
                self.assertGreater(total, int(rate) * 0.98)
                # The sine's 1/8, spread over two channels by ffmpeg's -ac 2.
                peak = max(float(p) for *_, p in audio)
                self.assertAlmostEqual(peak, 0.125 / 2 ** 0.5, delta=0.005)

    def test_scale_sixteen_shrinks_1080p_to_120_by_67(self):
        path = make(self.path("hd.mp4"), *video_source(size="1920x1080", duration="0.1"), "-c:v", "libx264")
        result = self.decode(path, "--scale", "16")
        self.assertEqual({(size, form) for _, size, form in result.samples("video")}, {("120x67", "RGBA")})

    def test_nv12_comes_out_where_the_picture_keeps_its_even_size(self):
        # Also when each frame is written into a pool for another process.
        even = make(self.path("even.mp4"), *video_source(), "-c:v", "libx264", "-pix_fmt", "yuv420p")
        # testsrc2 makes even sides only: the odd ones come from the scaler.
        odd = make(self.path("odd.mkv"), *video_source(), "-vf", "scale=63:47", "-c:v", "ffv1", "-pix_fmt", "yuv444p")
        scope = f"decodetool{os.getpid()}"
        for path, options, expected in [
            (even, [], {("64x48", "RGBA")}),
            (even, ["--formats", "NV12,RGBA"], {("64x48", "NV12")}),
            (even, ["--formats", "NV12,RGBA", "--pool", scope], {("64x48", "NV12")}),
            (even, ["--formats", "NV12,RGBA", "--scale", "2"], {("32x24", "RGBA")}),
            (odd, ["--formats", "NV12,RGBA"], {("63x47", "RGBA")}),
        ]:
            with self.subTest(path=os.path.basename(path), options=options):
                result = self.decode(path, *options)
                self.assertEqual(result.status, 0, result.lines)
                video = result.samples("video")
                self.assertEqual(len(video), 30)
                self.assertEqual({(size, form) for _, size, form in video}, expected)

    def test_times_use_the_whole_time_base(self):
        # AVI counts frames of 1001/30000 s; Matroska counts milliseconds.
        avi = make(self.path("ntsc.avi"), *video_source(rate="30000/1001"), "-c:v", "mpeg4")
        video = self.decode(avi).samples("video")
        self.assertEqual(len(video), 30)
        for index, (seconds, *_) in enumerate(video):
            self.assertAlmostEqual(seconds, index * 1001 / 30000, places=6)
        mka = make(self.path("sound.mka"), *sine_source(duration="2"), "-c:a", "flac")
        audio = self.decode(mka, "--rate", "48000").samples("audio")
        position = 0
        for seconds, samples, _ in audio:
            self.assertAlmostEqual(seconds, position / 48000, delta=0.002)
            position += int(samples)
        self.assertGreater(audio[-1][0], 1.8)


if __name__ == "__main__":
    TOOL = os.path.abspath(sys.argv.pop(1))
    unittest.main()
