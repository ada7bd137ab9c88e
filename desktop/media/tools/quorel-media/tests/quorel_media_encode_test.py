"""Encoding through the developer tool: `quorel-media encode` writes a file
from JSON lines, and `ffprobe` reads what it wrote.

    quorel_media_encode_test.py <quorel-media binary>
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

TOOL = None
TIMEOUT = 120


def options(path, video=True, audio=None, fragmented=False, preferred=None):
    return {"path": path, "video": video, "fragmented": fragmented, "quality": 2, "audio": audio,
            "preferred_encoder": preferred}


def frames(width, height, fmt, value, timescale, count=1, step=1):
    return {"video": [width, height, fmt], "time": [value, timescale], "count": count, "step": step}


def blocks(rate, channels, value, timescale, frames_per_block, count=1, step=1):
    return {"audio": [rate, channels], "time": [value, timescale], "frames": frames_per_block, "count": count,
            "step": step}


def probe(path, entries):
    """ffprobe's compact lines for the entries, without the section names."""
    result = subprocess.run(["ffprobe", "-v", "error", "-show_entries", entries, "-of", "compact=nokey=0:p=0", path],
                            capture_output=True, text=True, timeout=TIMEOUT)
    return [line for line in result.stdout.splitlines() if line]


class EncodeTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="quorel-media-encode-")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.folder, name)

    def encode(self, lines):
        """Runs the tool over the lines; returns its answers and its log."""
        text = "".join(json.dumps(line) + "\n" for line in lines)
        result = subprocess.run([TOOL, "encode"], input=text, capture_output=True, text=True, timeout=TIMEOUT)
        return result.stdout.splitlines(), result.stderr

    def test_options_without_a_stream_make_no_file(self):
        answers, _ = self.encode([options(self.path("none.mp4"), video=False)])
        self.assertEqual(answers, ["error At least one of audio or video must be enabled"])
        self.assertFalse(os.path.exists(self.path("none.mp4")))
        answers, _ = self.encode([options(self.path("bad\u0000name.mp4"))])
        self.assertEqual(answers, ["error Invalid output path: it contains a NUL character"])

    def test_odd_bgra_frames_are_converted_to_even_yuv420p(self):
        path = self.path("odd.mp4")
        answers, log = self.encode([options(path, preferred={"kind": "Hardware"}),
                                    frames(1921, 1080, "BGRA", 0, 60, count=3), {"finish": True}])
        self.assertEqual(answers, ["ok", "finished"])
        self.assertEqual(probe(path, "stream=codec_name,width,height,pix_fmt"),
                         ["codec_name=h264|width=1922|height=1080|pix_fmt=yuv420p"])
        for warning in ["Hardware video encoder not available, using libx264",
                        "using adjusted width and height for window, this might result in artifacts",
                        "Encoding requires explicit conversion, this will require more resources:",
                        " - width and height are different from the encoder's (1921x1080) vs target (1922x1080)",
                        " - pixel format is different from the encoder's (source=bgra, target=yuv420p)"]:
            self.assertIn(warning, log)

    def test_even_nv12_frames_need_no_conversion_and_times_only_move_forward(self):
        path = self.path("nv12.mp4")
        # Ticks 0, 2, 4 of 1/120 s; then one on the last one's tick.
        answers, log = self.encode([options(path), frames(64, 48, "NV12", 0, 120, count=3, step=2),
                                    frames(64, 48, "NV12", 4, 120), {"finish": True}])
        self.assertEqual(answers, ["ok", "ok", "finished"])
        self.assertNotIn("explicit conversion", log)
        self.assertIn("PTS is not monotonic, compensating (received 4, setting 5)", log)
        # The MP4 muxer keeps video at 1/15360 s: ticks 0, 2, 4 and 5 of 1/120.
        self.assertEqual(probe(path, "stream=time_base"), ["time_base=1/15360"])
        self.assertEqual(sorted(int(line.split("=")[1]) for line in probe(path, "packet=pts")), [0, 256, 512, 640])

    def test_a_sample_unlike_the_first_is_refused_and_the_next_still_encodes(self):
        # A sample of another size (a resized window) is fitted into the
        # file's size; another format, timescale or kind is refused.
        path = self.path("refused.mp4")
        answers, _ = self.encode([options(path), frames(64, 48, "NV12", 0, 120),
                                  frames(64, 48, "BGRA", 1, 120), frames(32, 48, "NV12", 2, 120),
                                  frames(64, 48, "NV12", 3, 1000), blocks(48000, 2, 0, 120, 480),
                                  frames(64, 48, "NV12", 4, 120), {"finish": True}])
        self.assertEqual(answers, ["ok", "error Could not convert pixel format for encoding", "ok",
                                   "error Sample timescale does not match the encoder's",
                                   "error Sent audio sample, but audio is not enabled", "ok", "finished"])
        self.assertEqual(probe(path, "stream=nb_frames"), ["nb_frames=3"])
        self.assertEqual(probe(path, "stream=width,height"), ["width=64|height=48"])

    def test_video_waits_for_the_first_audio_block(self):
        path = self.path("both.mp4")
        # Three frames from 1 s, then 10 ms AAC blocks from 0.99 s: the audio
        # block before the video start is stamped 0 like the first frame.
        answers, log = self.encode([options(path, audio="Aac"),
                                    frames(64, 48, "NV12", 1_000_000_000, 1_000_000_000, count=3, step=16_666_667),
                                    blocks(48000, 2, 990_000_000, 1_000_000_000, 480, count=10, step=10_000_000),
                                    {"finish": True}])
        self.assertEqual(answers, ["ok", "ok", "finished"])
        self.assertIn("PTS is not monotonic, fixing it -10000000 -> 0", log)
        streams = probe(path, "stream=codec_name,sample_rate,channels,nb_frames")
        self.assertEqual(streams[0], "codec_name=h264|nb_frames=3")
        # 4800 samples in 1024-sample frames: four whole, one shorter at the end.
        self.assertRegex(streams[1], r"codec_name=aac\|sample_rate=48000\|channels=2\|nb_frames=[56]")
        durations = [line for line in probe(path, "packet=stream_index,duration") if line.startswith("stream_index=1")]
        self.assertIn("stream_index=1|duration=1024", durations)

    def test_streams_that_never_start_leave_no_trailer(self):
        path = self.path("video-only.mp4")
        answers, _ = self.encode([options(path, audio="Aac"), frames(64, 48, "NV12", 0, 120, count=2),
                                  {"finish": True}])
        self.assertEqual(answers, ["ok", "error Encoder has not been initialized correctly, this usually means "
                                         "some outputs did not receive any sample."])
        self.assertEqual(os.path.getsize(path), 0)

    def test_audio_only_wav_and_custom_layouts(self):
        path = self.path("mic.wav")
        answers, _ = self.encode([options(path, video=False, audio="Wav", fragmented=True),
                                  blocks(48000, 1, 0, 48000, 480, count=5, step=480), {"finish": True}])
        self.assertEqual(answers, ["ok", "finished"])
        self.assertEqual(probe(path, "stream=codec_name,channels,sample_rate,duration"),
                         ["codec_name=pcm_f32le|sample_rate=48000|channels=1|duration=0.050000"])
        answers, _ = self.encode([options(self.path("six.wav"), video=False, audio="Wav"),
                                  blocks(48000, 3, 0, 48000, 480), blocks(48000, 0, 0, 48000, 480), {"drop": True}])
        self.assertEqual(answers, ["error Custom layout is not supported for encoder: 3",
                                   "error Custom layout is not supported for encoder: 3", "dropped"])

    def test_a_temporary_name_takes_its_container_from_the_final_one(self):
        path = self.path("out.mp4.part")
        line = options(path)
        line["container_of"] = self.path("out.mp4")
        answers, _ = self.encode([line, frames(64, 48, "NV12", 0, 60, count=2), {"finish": True}])
        self.assertEqual(answers, ["ok", "finished"])
        self.assertEqual(probe(path, "format=format_name"), ["format_name=mov,mp4,m4a,3gp,3g2,mj2"])

    def test_a_full_disk_fails_the_file_at_the_write_or_the_close(self):
        # /dev/full takes the open and refuses every write: a short file
        # stays in the output buffer until the close, a long one fails on
        # the way. Either way it is the file's failure, never "finished".
        for count in [1, 400]:
            with self.subTest(count=count):
                line = options("/dev/full", video=False, audio="Wav")
                line["container_of"] = "full.wav"
                answers, _ = self.encode([line, blocks(48000, 2, 0, 48000, 480, count=count, step=480),
                                          {"finish": True}])
                self.assertIn("file error No space left on device", answers)
                self.assertNotIn("finished", answers)

    def test_a_folder_that_refuses_the_file_fails_at_the_open(self):
        answers, _ = self.encode([options(self.path("nowhere/out.mp4"))])
        self.assertEqual(answers, ["file error No such file or directory"])

    def test_a_killed_fragmented_recording_keeps_its_finished_fragments(self):
        path = self.path("crashed.mp4")
        process = subprocess.Popen([TOOL, "encode"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, text=True)
        try:
            # libx264 puts a keyframe every 250 frames: three intervals.
            for line in [options(path, fragmented=True), frames(64, 48, "NV12", 0, 60, count=750, step=1)]:
                process.stdin.write(json.dumps(line) + "\n")
            process.stdin.flush()
            self.assertEqual(process.stdout.readline().strip(), "ok")
        finally:
            process.send_signal(signal.SIGKILL)
            process.wait(timeout=TIMEOUT)
            process.stdin.close()
            process.stdout.close()
        # Fragments end at keyframes 250 and 500; the encoder's look-ahead
        # had given out frames past 500 by the time it answered.
        result = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_entries", "stream=nb_read_frames",
                                 "-of", "compact=p=0", path], capture_output=True, text=True, timeout=TIMEOUT)
        self.assertGreaterEqual(int(result.stdout.strip().split("=")[1]), 500)


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main()
