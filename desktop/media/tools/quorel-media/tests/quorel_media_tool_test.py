"""Samples crossing processes through the developer tool: `quorel-media
sample` makes a frame or an audio block as a producer would and prints its
packet; `quorel-media unpack`, another process, rebuilds the samples from the
packets and serializes them again.

    quorel_media_tool_test.py <quorel-media binary>
"""

import json
import os
import queue
import subprocess
import sys
import threading
import unittest

TOOL = None
# Generous: sanitised builds start slowly on a busy machine.
TIMEOUT = 60


class Process:
    """A tool process whose output lines are read as they come."""

    def __init__(self, args):
        self.proc = subprocess.Popen([TOOL] + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.err = []
        self.pumps = [threading.Thread(target=self._pump, args=(self.proc.stdout, self.lines.put), daemon=True),
                      threading.Thread(target=self._pump, args=(self.proc.stderr, self.err.append), daemon=True)]
        for pump in self.pumps:
            pump.start()

    @staticmethod
    def _pump(stream, put):
        for line in stream:
            put(line.rstrip("\n"))

    def line(self):
        try:
            return self.lines.get(timeout=TIMEOUT)
        except queue.Empty:
            raise AssertionError("no line within %d s; standard error: %s" % (TIMEOUT, "\n".join(self.err)))

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def finish(self):
        """Closes the input and waits for the end; returns the exit status."""
        self.proc.stdin.close()
        status = self.proc.wait(timeout=TIMEOUT)
        for pump in self.pumps:
            pump.join(timeout=TIMEOUT)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return status


class SampleTest(unittest.TestCase):
    def setUp(self):
        self.scope = "mediatool%d%s" % (os.getpid(), self._testMethodName.replace("_", ""))
        self.processes = []

    def tearDown(self):
        for process in self.processes:
            if process.proc.poll() is None:
                process.finish()

    def start(self, args):
        process = Process(args)
        self.processes.append(process)
        return process

    def produce(self, args):
        """Starts `sample` and returns it with its lines before the packet and the packet's JSON."""
        producer = self.start(["sample", "--pool", self.scope] + args)
        printed = []
        while True:
            line = producer.line()
            if line.startswith("packet "):
                return producer, printed, json.loads(line[len("packet "):])
            printed.append(line)

    def unpack(self, packets):
        """Runs `unpack` over the packets and returns its lines and its standard error."""
        consumer = self.start(["unpack"])
        for packet in packets:
            consumer.send(json.dumps(packet))
        self.assertEqual(consumer.finish(), 0)
        return list(consumer.lines.queue), "\n".join(consumer.err)

    def test_shared_nv12_frame_round_trips_without_copying(self):
        _, printed, packet = self.produce(["--video", "NV12", "2", "2", "--fill", "1,2,3", "--time", "5/1"])
        self.assertEqual(printed, [
            "VideoSample: width=2, height=2, time=Time { value: 5, timescale: 1 }, format=NV12, planes=["
            "VideoSamplePlane { data.len(): 4, bytes_per_row: 2 }, VideoSamplePlane { data.len(): 2, bytes_per_row: 2 }]"])
        shared = packet["data"]["Shared"]
        self.assertEqual(shared["planes"], [{"offset": 0, "size": 4, "bytes_per_row": 2},
                                            {"offset": 4, "size": 2, "bytes_per_row": 2}])
        # The producer puts a random part before the pool's name.
        ref = dict(shared["shared_ref"])
        self.assertTrue(ref.pop("scope").endswith("." + self.scope), shared["shared_ref"])
        self.assertEqual(ref, {"size": 6, "index": 0, "version": 0})
        lines, _ = self.unpack([packet])
        self.assertEqual(lines[0], printed[0])
        self.assertEqual(json.loads(lines[1][len("packet "):]), packet)

    def test_shared_packets_that_cannot_be_opened_are_refused(self):
        _, _, packet = self.produce(["--video", "BGRA", "2", "1"])
        raised = json.loads(json.dumps(packet))
        raised["data"]["Shared"]["shared_ref"]["version"] += 1
        past_end = json.loads(json.dumps(packet))
        past_end["data"]["Shared"]["planes"][0]["size"] = 9
        lines, _ = self.unpack([raised, packet, packet, past_end])
        name = "%s_8_0" % packet["data"]["Shared"]["shared_ref"]["scope"]
        self.assertEqual(lines[0], "error Shared buffer not found")
        self.assertTrue(lines[1].startswith("VideoSample: width=2, height=1"), lines[1])
        # The first sample still holds the buffer.
        self.assertEqual(lines[3], "error Buffer %s is already in use" % name)
        self.assertEqual(lines[4], "error invalid value: plane 0 at offset 0 of size 9, "
                                   "expected a plane inside the shared buffer of 8 bytes")
        self.assertEqual(len(lines), 5)

    def test_owned_frame_logs_a_warning_and_keeps_its_planes(self):
        _, printed, packet = self.produce(["--video", "NV12", "3", "3", "--owned"])
        planes = packet["data"]["Owned"]["planes"]
        self.assertEqual([(len(p["data"]), p["bytes_per_row"]) for p in planes], [(9, 3), (8, 4)])
        lines, err = self.unpack([packet])
        self.assertEqual(lines[0], printed[0])
        self.assertEqual(json.loads(lines[1][len("packet "):]), packet)
        self.assertIn("Using inefficient owned data deserialization", err)

    def test_retimed_retimed_frame_answers_the_outer_time_and_the_inner_planes(self):
        _, printed, packet = self.produce(["--video", "RGBA", "1", "2", "--time", "1/30", "--retime", "2/30",
                                           "--retime", "7/1000"])
        self.assertEqual(printed, [
            "VideoSample: width=1, height=2, time=Time { value: 7, timescale: 1000 }, format=RGBA, planes=["
            "VideoSamplePlane { data.len(): 8, bytes_per_row: 4 }]"])
        self.assertEqual(packet["time"], {"value": 7, "timescale": 1000})
        self.assertIn("Shared", packet["data"])

    def test_audio_blocks(self):
        # A shared buffer of 4096 bytes is 1024 values, whatever the packet counts.
        _, _, shared = self.produce(["--audio", "Stereo", "48000", "512", "--values", "-0.25,-0.75"])
        self.assertEqual(shared["data"]["Shared"]["size"], 4096)
        fewer = json.loads(json.dumps(shared))
        fewer["samples"] = 10
        _, _, owned = self.produce(["--audio", "3", "44100", "2", "--values", "0.5,-2,1", "--owned",
                                    "--time", "3/44100", "--retime", "4/44100"])
        self.assertEqual(owned["data"]["Owned"], [0.5, -2.0, 1.0, 0.5, -2.0, 1.0])
        self.assertEqual(owned["channel_layout"], {"Custom": 3})
        self.assertEqual(owned["time"], {"value": 4, "timescale": 44100})
        lines, err = self.unpack([fewer, owned])
        self.assertEqual(lines[0], "audio 10 1024 0.75")
        self.assertEqual(json.loads(lines[1][len("packet "):]), fewer)
        self.assertEqual(lines[2], "audio 2 6 2.0")
        self.assertEqual(json.loads(lines[3][len("packet "):]), owned)
        self.assertIn("Using inefficient owned data deserialization", err)

    def test_bad_arguments_print_the_usage(self):
        for args in (["sample", "--pool", self.scope], ["sample", "--video", "YUV", "1", "1", "--pool", "x"],
                     ["sample", "--pool", "x", "--audio", "Mono", "48000"], ["nothing"]):
            with self.subTest(args=args):
                result = subprocess.run([TOOL] + args, capture_output=True, text=True, timeout=TIMEOUT)
                self.assertEqual(result.returncode, 2)
                self.assertIn("usage: quorel-media", result.stderr)


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main()
