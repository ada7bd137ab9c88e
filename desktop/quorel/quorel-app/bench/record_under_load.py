#!/usr/bin/env python3
"""A take of a display showing a moving test pattern (1920 x 1080, then
3840 x 2160), a 440 Hz sine microphone and the synthetic camera, through the
local-capture service, beside ffmpeg's x11grab and pulse inputs with the same
encoder settings, in the same run, the two taking turns: on a quiet machine, with
a busy loop on half of the cores or on all of them, or with a loop busy half of
the time on every core. Per run and recorder it prints the frames written per
source over those due, the share of 100-ms microphone windows that hold the
sine, the microphone's duration less the screen's, the CPU seconds per recorded
second, the frame intervals off the grid, the screen frames grabbed (ffmpeg's
constant-rate output writes a grab again for each tick its grabs missed and
drops one of two grabs within a tick: its frames written less the former, plus
the latter) and the screen frames written in the file's first
second (the take's start, when the encoders start under the same load); then
the ratios of the service's figures to ffmpeg's, and a summary table of every
run. Then the display captured alone (the service previewing it, ffmpeg's
x11grab to nothing): CPU milliseconds per frame and peak resident size. Last,
a take killed 3 s in: how long its screen and camera files play.

record_under_load [--seconds N] [--sizes 1920x1080,3840x2160] [--runs quiet,halfcore]
                  [--rounds N] [--bin DIR] [--keep DIR] [--display N] [--no-alone] [--no-kill]
"""

import argparse
import array
import contextlib
import json
import math
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

RATE = 48000
SCREEN_FPS = 60
CAMERA_FPS = 30
CAMERA_SIZE = (1280, 720)
# The recording encoders' settings (docs/decisions/encode.md): libx264
# ultrafast, a keyframe each half second, 30 Mbit/s.
X264 = ["-c:v", "libx264", "-preset", "ultrafast", "-b:v", "30M", "-pix_fmt", "yuv420p", "-sws_flags", "neighbor"]


def cpu_seconds(pid):
    """User and system CPU seconds of a process so far, 0 once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_for(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            raise RuntimeError(f"timed out waiting for {what}")
        time.sleep(0.05)


class Services:
    """The benchmark's own X server, sound server and moving picture."""

    def __init__(self, work, size, display=None):
        self.work = work
        self.size = size
        self.processes = []
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", *([f":{display}"] if display is not None else []), "-displayfd", str(write_end), "-nolisten",
             "tcp", "-screen", "0", f"{size[0]}x{size[1]}x24", "-noreset"],
            pass_fds=[write_end], stderr=subprocess.DEVNULL)
        self.processes.append(self.xvfb)
        os.close(write_end)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read_end, 16)
            if not chunk:
                raise RuntimeError("Xvfb did not start")
            number += chunk
        os.close(read_end)
        self.display = ":" + number.decode().strip()
        pulse = os.path.join(work, f"pulse-{size[0]}")
        os.makedirs(pulse)
        self.pulse_socket = os.path.join(pulse, "native")
        self.pulse = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes",
             "-L", "module-null-sink sink_name=quorel_test", "-L", "module-sine-source source_name=quorel_sine",
             "-L", f"module-native-protocol-unix auth-anonymous=1 socket={self.pulse_socket}"],
            env={**os.environ, "HOME": pulse, "XDG_RUNTIME_DIR": pulse, "PULSE_RUNTIME_PATH": pulse},
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(self.pulse)

        def accepts():
            with socket.socket(socket.AF_UNIX) as client:
                try:
                    client.connect(self.pulse_socket)
                    return True
                except OSError:
                    return False

        wait_for(accepts, 30, "the sound server")
        self.env = {**os.environ, "DISPLAY": self.display, "PULSE_SERVER": "unix:" + self.pulse_socket}
        self.player = subprocess.Popen(
            ["ffplay", "-loglevel", "quiet", "-an", "-noborder", "-left", "0", "-top", "0", "-x", str(size[0]), "-y",
             str(size[1]), "-f", "lavfi", f"testsrc2=size={size[0]}x{size[1]}:rate={SCREEN_FPS}"],
            env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(self.player)
        time.sleep(1)  # the first picture on the screen; nothing to wait for

    def close(self):
        for process in reversed(self.processes):
            process.terminate()
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


class Hog:
    """A busy loop on each of `cores` of the cores this process may use; with
    `duty` below 1, busy that share of each 10 ms and asleep the rest."""

    def __init__(self, cores, duty=1.0):
        self.children = []
        for core in cores:
            child = os.fork()
            if child == 0:
                os.sched_setaffinity(0, {core})
                while True:
                    until = time.monotonic() + 0.01 * duty
                    while time.monotonic() < until:
                        pass
                    if duty < 1:
                        time.sleep(0.01 * (1 - duty))
            self.children.append(child)

    def close(self):
        for child in self.children:
            os.kill(child, signal.SIGKILL)
            os.waitpid(child, 0)


def packets(path, stream):
    """The presentation times of a stream's packets, in order."""
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", stream, "-show_entries", "packet=pts_time", "-of", "csv=p=0",
         path], capture_output=True, text=True).stdout
    return sorted(float(line.split(",")[0]) for line in out.split() if line and not line.startswith("N/A"))


def intervals_off(times, fps):
    """Frame intervals further than a quarter interval from a whole number of
    intervals (a gap of several is a counted drop), and those under 3/4 of one."""
    interval = 1.0 / fps
    off = bunched = 0
    for before, after in zip(times, times[1:]):
        step = after - before
        whole = max(1, round(step / interval))
        off += abs(step - whole * interval) > interval / 4
        bunched += step < 0.75 * interval
    return off, bunched


def samples(path):
    """A file's first audio stream as 48-kHz mono floats."""
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:a:0", "-f", "f32le", "-ac", "1", "-ar",
                          str(RATE), "-"], capture_output=True).stdout
    values = array.array("f")
    values.frombytes(raw[:len(raw) // 4 * 4])
    return values


def sine_windows(values):
    """The share of whole 100-ms windows holding the test server's 440 Hz sine
    at half scale: its level, and its 88 crossings of 0."""
    window = RATE // 10
    count = len(values) // window
    holding = 0
    for index in range(count):
        part = values[index * window:(index + 1) * window]
        rms = math.sqrt(sum(v * v for v in part) / window)
        crossings = sum((a < 0) != (b < 0) for a, b in zip(part, part[1:]))
        holding += 0.3 < rms < 0.41 and 84 <= crossings <= 92
    return holding / count if count else 0.0


class Take:
    """What a recorder left: per source the frames written and due, the
    microphone's figures, CPU seconds and the recorded seconds."""

    def __init__(self):
        self.frames = {}
        self.due = {}
        self.off = {}
        # Screen frames in the file's first second, of the SCREEN_FPS due.
        self.first_second = 0
        # Screen frames grabbed, and of the frames written those written again
        # to keep the rate (ffmpeg's; the service's file holds its grabs).
        self.grabbed = None
        self.duplicated = 0
        self.sine = 0.0
        self.mic_minus_video = float("nan")
        self.cpu = 0.0
        self.seconds = 0.0
        self.note = ""

    def cpu_per_second(self):
        return self.cpu / self.seconds if self.seconds else float("nan")


def video_figures(take, name, times, fps, seconds):
    take.frames[name] = len(times)
    take.due[name] = round(seconds * fps)
    take.off[name] = intervals_off(times, fps)
    if name == "screen" and times:
        # Half an interval short of a second: the frame due at 1 s is the next second's.
        take.first_second = sum(time - times[0] < 1.0 - 0.5 / fps for time in times)


class Service:
    """The local-capture service driven through `quorel-ipc spawn`."""

    def __init__(self, bin_dir, services, home, display_id, display_only=False):
        self.display_id = display_id
        width, height = CAMERA_SIZE
        cameras = [{"id": "test-cam", "name": "Test Camera",
                    "types": [{"format": "NV12", "width": width, "height": height, "intervals": [[1, CAMERA_FPS]]}]}]
        env = {**services.env, "HOME": home, "XDG_DATA_HOME": os.path.join(home, "data"), "NO_COLOR": "1",
               "QUOREL_EXECUTION_SCOPE": "dev", "QUOREL_LOG_SESSION_ID": "",
               "QUOREL_CRASH_REPORT_ENDPOINT": "", "QUOREL_WEB_BASE_URL": "http://127.0.0.1:1",
               "QUOREL_IPC_TERMINATE_MS": "20000", "QUOREL_TEST_CAMERAS": json.dumps(cameras)}
        sources = [{"source": display_id}, {"source": "quorel_sine"},
                   {"source": "test-cam",
                    "configuration": {"Camera": {"resolution": [width, height], "framerate": CAMERA_FPS}}}]
        if display_only:
            sources = sources[:1]
        self.log_path = os.path.join(home, "service.log")
        self.log = open(self.log_path, "w")
        self.tool = subprocess.Popen(
            [os.path.join(bin_dir, "quorel-ipc"), "spawn", "local_capture",
             json.dumps({"sources": sources, "queue_configuration": "Balanced"})],
            env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log, text=True, bufsize=1)
        self.lines = []
        os.set_blocking(self.tool.stdout.fileno(), False)
        self.pending = ""

    def read(self):
        try:
            chunk = self.tool.stdout.read()
        except (BlockingIOError, TypeError):
            chunk = None
        if chunk:
            self.pending += chunk
            *complete, self.pending = self.pending.split("\n")
            self.lines.extend(complete)
        return self.lines

    def wait_for_line(self, predicate, seconds, from_line=0):
        found = []

        def seen():
            found[:] = [line for line in self.read()[from_line:] if predicate(line)]
            return bool(found)

        wait_for(seen, seconds, "the service")
        return found[0]

    def send(self, payload):
        self.tool.stdin.write(json.dumps(payload) + "\n")
        self.tool.stdin.flush()

    def text(self):
        """Its messages and the service's log lines, with quorel-ipc's own."""
        with open(self.log_path) as log:
            return "\n".join(self.read()) + "\n" + log.read()

    def pid(self):
        text = self.text()
        head = "[local_capture:"
        at = text.find(head)
        return int(text[at + len(head):].split("]")[0]) if at >= 0 else -1

    def start(self, files):
        ids = list(files)
        self.send({"StartRecording": [ids, {
            "context": {"project_id": "p", "scene_id": "s", "take_id": "t"},
            "destination_ids": {source: f"m{index}" for index, source in enumerate(ids)},
            "destination_paths": {f"m{index}": files[source] for index, source in enumerate(ids)},
            "preferred_video_encoder": {"kind": "Hardware"}}]})

    def close(self):
        try:
            self.tool.stdin.close()
        except OSError:
            pass
        try:
            self.tool.wait(30)
        except subprocess.TimeoutExpired:
            self.tool.kill()
            self.tool.wait()
        self.log.close()
        with open(os.path.join(os.path.dirname(self.log_path), "service.out"), "w") as out:
            out.write("\n".join(self.read()))


READY = 'message {"StatusUpdate":{"status":"Ready"}}'


def is_recording(line):
    return line.startswith('message {"StatusUpdate":{"status":{"Recording"')


def recorded_time(line):
    return float(line.split('"time":')[1].rstrip("}"))


@contextlib.contextmanager
def ready_service(bin_dir, services, work, display_id):
    """A service of the three sources that has reported Ready, and the files
    of a take: ended when the block is left."""
    home = tempfile.mkdtemp(dir=work)
    files = {display_id: os.path.join(home, "screen.mov"), "quorel_sine": os.path.join(home, "mic.wav"),
             "test-cam": os.path.join(home, "camera.mov")}
    service = Service(bin_dir, services, home, display_id)
    try:
        service.wait_for_line(lambda line: line == READY, 120)
        yield service, files
    finally:
        service.close()


def through_service(bin_dir, services, work, display_id, seconds):
    take = Take()
    with ready_service(bin_dir, services, work, display_id) as (service, files):
        pid = service.pid()
        before = cpu_seconds(pid)
        started_at = len(service.read())
        service.start(files)
        service.wait_for_line(is_recording, 60, started_at)
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            time.sleep(0.1)
            service.read()
        stopped_at = len(service.read())
        service.send("StopRecording")
        service.wait_for_line(lambda line: line == READY, 120, stopped_at)
        take.cpu = cpu_seconds(pid) - before
        updates = [json.loads(line[len("message "):])["MediaUpdates"]["updates"]
                   for line in service.lines[started_at:] if line.startswith('message {"MediaUpdates"')]
    offsets = {}
    durations = {}
    for batch in updates:
        for update in batch:
            if update.get("offset") is not None:
                offsets[update["media_id"]] = update["offset"]
            if update.get("duration") is not None:
                durations[update["media_id"]] = update["duration"]
    # The take's recorded length: the screen's, which its last frame reaches.
    take.seconds = durations.get("m0", seconds)
    screen = packets(files[display_id], "v:0")
    video_figures(take, "screen", screen, SCREEN_FPS, take.seconds)
    video_figures(take, "camera", packets(files["test-cam"], "v:0"), CAMERA_FPS, take.seconds)
    mic = samples(files["quorel_sine"])
    take.sine = sine_windows(mic)
    if len(screen) > 1:
        video = screen[-1] - screen[0] + 1.0 / SCREEN_FPS - offsets.get("m0", 0)
        take.mic_minus_video = len(mic) / RATE - offsets.get("m1", 0) - video
    text = service.text()
    take.note = "; ".join(line[line.find("Source "):] for line in text.splitlines()
                          if "Source " in line and (" frames due, " in line or " blocks captured, " in line))
    jumps = text.count("Detected jump in start times for source quorel_sine")
    if jumps:
        take.note += f"; {jumps} jumps in the microphone's times"
    return take


def through_ffmpeg(services, work, seconds):
    take = Take()
    take.seconds = seconds
    path = os.path.join(tempfile.mkdtemp(dir=work), "ffmpeg.mov")
    width, height = CAMERA_SIZE
    command = ["ffmpeg", "-y", "-v", "error", "-thread_queue_size", "1024", "-f", "x11grab", "-framerate",
               str(SCREEN_FPS), "-video_size", "x".join(map(str, services.size)), "-i", services.display,
               "-thread_queue_size", "1024", "-f", "pulse", "-sample_rate", str(RATE), "-channels", "1", "-i",
               "quorel_sine", "-re", "-f", "lavfi", "-i",
               f"color=c=gray:size={width}x{height}:rate={CAMERA_FPS},format=nv12", "-map", "0:v", "-map", "2:v",
               "-map", "1:a", "-t", str(seconds), *X264, "-g:v:0", str(SCREEN_FPS // 2 + 1), "-g:v:1",
               str(CAMERA_FPS // 2 + 1), "-c:a", "pcm_f32le", "-movflags", "frag_keyframe+empty_moov", path]
    progress = path + ".progress"
    command[1:1] = ["-progress", progress]
    process = subprocess.Popen(command, env=services.env, stdin=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    take.cpu = usage.ru_utime + usage.ru_stime
    screen = packets(path, "v:0")
    video_figures(take, "screen", screen, SCREEN_FPS, seconds)
    # The .mov output is at a constant rate: a grab that came late is
    # written again for the ticks it missed, and one of two grabs within one
    # tick is dropped. The service writes what it grabbed, each frame once.
    counts = {}
    with open(progress) as lines:
        for line in lines:
            key, _, value = line.strip().partition("=")
            if key in ("dup_frames", "drop_frames"):
                counts[key] = int(value)
    take.grabbed = take.frames["screen"] - counts.get("dup_frames", 0) + counts.get("drop_frames", 0)
    take.duplicated = counts.get("dup_frames", 0)
    video_figures(take, "camera", packets(path, "v:1"), CAMERA_FPS, seconds)
    mic = samples(path)
    take.sine = sine_windows(mic)
    audio = packets(path, "a:0")
    if len(screen) > 1 and audio:
        # Both streams are cut at the same time of the file: the ends differ.
        take.mic_minus_video = audio[0] + len(mic) / RATE - (screen[-1] + 1.0 / SCREEN_FPS)
    return take


def peak_resident_mb(pid):
    """A live process's peak resident size so far, in MiB."""
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return float("nan")


class Alone:
    """The display captured alone: frames, CPU seconds and peak resident size."""

    def __init__(self, frames, cpu, peak_mb):
        self.frames = frames
        self.cpu = cpu
        self.peak_mb = peak_mb

    def ms_per_frame(self):
        return 1000 * self.cpu / self.frames if self.frames else float("nan")


def alone_through_service(bin_dir, services, work, display_id, seconds):
    """The service previewing the display alone, as it does before a take:
    its CPU from Ready on and its frames, which the session counts at its end."""
    home = tempfile.mkdtemp(dir=work)
    service = Service(bin_dir, services, home, display_id, display_only=True)
    try:
        service.wait_for_line(lambda line: line == READY, 120)
        pid = service.pid()
        before = cpu_seconds(pid)
        time.sleep(seconds)
        cpu = cpu_seconds(pid) - before
        peak = peak_resident_mb(pid)
    finally:
        service.close()
    counted = [line for line in service.text().splitlines() if "frames captured, " in line and "Screen capture" in line]
    frames = int(counted[-1].split(": ")[-1].split(" frames captured")[0]) if counted else 0
    # The session counts from its start, a moment before Ready.
    return Alone(min(frames, round(seconds * SCREEN_FPS)), cpu, peak)


def alone_through_ffmpeg(services, seconds):
    command = ["ffmpeg", "-v", "error", "-nostdin", "-f", "x11grab", "-framerate", str(SCREEN_FPS), "-video_size",
               "x".join(map(str, services.size)), "-i", services.display, "-t", str(seconds), "-progress", "pipe:1",
               "-f", "null", "-"]
    process = subprocess.Popen(command, env=services.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    out = process.stdout.read()
    _, status, usage = os.wait4(process.pid, 0)
    frames = [int(line.split("=")[1]) for line in out.splitlines() if line.startswith("frame=")]
    return Alone(frames[-1] if frames else 0, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024)


def killed_take(bin_dir, services, work, display_id):
    """Seconds the screen and camera files of a take killed 3 s in play."""
    with ready_service(bin_dir, services, work, display_id) as (service, files):
        started_at = len(service.read())
        service.start(files)
        service.wait_for_line(lambda line: is_recording(line) and recorded_time(line) >= 3, 60, started_at)
        os.kill(service.pid(), signal.SIGKILL)
    spans = []
    for source, fps in ((display_id, SCREEN_FPS), ("test-cam", CAMERA_FPS)):
        times = packets(files[source], "v:0")
        spans.append(times[-1] - times[0] + 1.0 / fps if times else 0.0)
    return spans


def display_id_of(bin_dir, services):
    out = subprocess.run([os.path.join(bin_dir, "quorel-capture-probe"), "list"], env=services.env,
                         capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line.startswith("source "):
            source = json.loads(line[len("source "):])
            kind = source["kind"]  # "Microphone", or {"Screen": {"is_window": …}}
            if isinstance(kind, dict) and kind.get("Screen", {}).get("is_window") is False:
                return source["id"]
    raise RuntimeError("no display among the sources: " + out)


def ratio(ours, theirs):
    return ours / theirs if theirs else float("nan")


def report(name, service, ffmpeg):
    print(f"== {name}")
    print(f"{'':8} {'screen kept':>18} {'camera kept':>18} {'sine windows':>13} {'mic - video':>12} "
          f"{'CPU s / s':>10} {'intervals off':>14} {'bunched':>8}")
    for label, take in (("service", service), ("ffmpeg", ffmpeg)):
        kept = {source: f"{take.frames[source]}/{take.due[source]} {100 * ratio(take.frames[source], take.due[source]):5.1f}%"
                for source in ("screen", "camera")}
        off = sum(take.off[source][0] for source in take.off)
        bunched = sum(take.off[source][1] for source in take.off)
        print(f"{label:8} {kept['screen']:>18} {kept['camera']:>18} {100 * take.sine:12.2f}% "
              f"{1000 * take.mic_minus_video:9.1f} ms {take.cpu_per_second():10.2f} {off:14d} {bunched:8d}")
    print(f"screen frames grabbed: service {service.frames['screen']}/{service.due['screen']} "
          f"{100 * ratio(service.frames['screen'], service.due['screen']):5.1f}%, ffmpeg {ffmpeg.grabbed}/"
          f"{ffmpeg.due['screen']} {100 * ratio(ffmpeg.grabbed, ffmpeg.due['screen']):5.1f}% (of its "
          f"{ffmpeg.frames['screen']} written, {ffmpeg.duplicated} again for ticks its grabs missed)")
    print(f"first second: service {service.first_second}/{SCREEN_FPS} "
          f"{100 * service.first_second / SCREEN_FPS:5.1f}%, ffmpeg {ffmpeg.first_second}/{SCREEN_FPS} "
          f"{100 * ffmpeg.first_second / SCREEN_FPS:5.1f}%")
    print(f"ratio service / ffmpeg: screen frames {ratio(service.frames['screen'], ffmpeg.frames['screen']):.3f}, "
          f"camera frames {ratio(service.frames['camera'], ffmpeg.frames['camera']):.3f}, "
          f"CPU per recorded second {ratio(service.cpu_per_second(), ffmpeg.cpu_per_second()):.2f}")
    if service.note:
        print(f"service's counts: {service.note}")
    sys.stdout.flush()


def size_of(text):
    width, height = text.split("x")
    return int(width), int(height)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=60, help="length of each take (60)")
    parser.add_argument("--sizes", default="1920x1080,3840x2160", help="the display sizes, each an Xvfb of its own")
    parser.add_argument("--runs", default="quiet,halfcore", help="which loads, of quiet, half, all and halfcore")
    parser.add_argument("--rounds", type=int, default=1, help="takes of each recorder per run, taking turns (1)")
    parser.add_argument("--bin", default=os.path.dirname(os.path.realpath(__file__)),
                        help="the build's bin folder (the one holding this program)")
    parser.add_argument("--no-alone", action="store_true", help="leave out the display captured alone")
    parser.add_argument("--no-kill", action="store_true", help="leave out the take killed 3 s in")
    parser.add_argument("--keep", help="copy the files of every take to this folder")
    parser.add_argument("--display", type=int,
                        help="the X display number of the first size, the next one of each further size (the first "
                             "free one otherwise)")
    args = parser.parse_args()
    cores = sorted(os.sched_getaffinity(0))
    loads = {"quiet": ([], 1.0), "half": (cores[:len(cores) // 2], 1.0), "all": (cores, 1.0),
             "halfcore": (cores, 0.5)}
    work = tempfile.mkdtemp(prefix="quorel-record-under-load-")
    status = 0
    summary = []
    try:
        for index, size_text in enumerate(args.sizes.split(",")):
            size = size_of(size_text)
            services = Services(work, size, None if args.display is None else args.display + index)
            try:
                display_id = display_id_of(args.bin, services)
                print(f"{args.seconds:g}-s takes of {display_id} ({size_text}) at {SCREEN_FPS} fps, the sine source "
                      f"and a {CAMERA_SIZE[0]}x{CAMERA_SIZE[1]} camera at {CAMERA_FPS} fps on cores "
                      f"{cores[0]}-{cores[-1]}")
                for name in args.runs.split(","):
                    hogged, duty = loads[name]
                    for _ in range(args.rounds):
                        hog = Hog(hogged, duty)
                        try:
                            service = through_service(args.bin, services, work, display_id, args.seconds)
                            ffmpeg = through_ffmpeg(services, work, args.seconds)
                        finally:
                            hog.close()
                        load = "no hog" if not hogged else (f"hog busy {duty:.0%} of the time on "
                                                           f"{len(hogged)} of {len(cores)} cores")
                        report(f"{size_text}, {name}: {load}", service, ffmpeg)
                        summary.append((size_text, name, service, ffmpeg))
                if not args.no_alone and size == (1920, 1080):
                    alone = [(alone_through_service(args.bin, services, work, display_id, 10),
                              alone_through_ffmpeg(services, 10)) for _ in range(args.rounds)]
                    print(f"== {size_text} captured alone for 10 s (the service previewing it; ffmpeg's x11grab "
                          "to nothing)")
                    for ours, theirs in alone:
                        print(f"service {ours.frames:5d} frames {ours.ms_per_frame():6.3f} ms CPU/frame, peak "
                              f"{ours.peak_mb:6.1f} MiB; x11grab {theirs.frames:5d} frames "
                              f"{theirs.ms_per_frame():6.3f} ms CPU/frame, peak {theirs.peak_mb:6.1f} MiB; ratio CPU "
                              f"per frame {ratio(ours.ms_per_frame(), theirs.ms_per_frame()):.2f}, peak "
                              f"{ratio(ours.peak_mb, theirs.peak_mb):.2f}")
                    sys.stdout.flush()
                if not args.no_kill and size == (1920, 1080):
                    screen, camera = killed_take(args.bin, services, work, display_id)
                    print(f"killed 3 s into a take: the screen's file plays {screen:.2f} s, the camera's {camera:.2f} s")
            finally:
                services.close()
        print("== summary: screen frames written of those due, of the first second's, CPU seconds per recorded "
              "second")
        print(f"{'size':>10} {'load':>9} {'service':>18} {'ffmpeg':>18} {'kept, points':>13} {'ffmpeg grabbed':>15} "
              f"{'first s':>8} {'ffmpeg':>7} {'service CPU':>12} {'ffmpeg CPU':>11} {'ratio':>6}")
        for size_text, name, service, ffmpeg in summary:
            ours = 100 * ratio(service.frames["screen"], service.due["screen"])
            theirs = 100 * ratio(ffmpeg.frames["screen"], ffmpeg.due["screen"])
            print(f"{size_text:>10} {name:>9} {service.frames['screen']:>7}/{service.due['screen']:<4} {ours:5.1f}% "
                  f"{ffmpeg.frames['screen']:>7}/{ffmpeg.due['screen']:<4} {theirs:5.1f}% {ours - theirs:+13.1f} "
                  f"{100 * ratio(ffmpeg.grabbed, ffmpeg.due['screen']):14.1f}% "
                  f"{100 * service.first_second / SCREEN_FPS:7.1f}% {100 * ffmpeg.first_second / SCREEN_FPS:6.1f}% "
                  f"{service.cpu_per_second():12.2f} {ffmpeg.cpu_per_second():11.2f} "
                  f"{ratio(service.cpu_per_second(), ffmpeg.cpu_per_second()):6.2f}")
    except RuntimeError as error:
        print(f"error {error}", file=sys.stderr)
        status = 1
    finally:
        if args.keep:
            shutil.copytree(work, args.keep, dirs_exist_ok=True, ignore=shutil.ignore_patterns("*.sock", "native"))
        shutil.rmtree(work, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
