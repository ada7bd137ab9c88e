#!/usr/bin/env python3
"""Times the playback service on a two-layer project (a screen recording with
a camera in the corner, 20 s of 1920 x 1080 and 1280 x 720 at 30 frames a
second, which ffmpeg makes): from the snapshot to the first UpdatePlayback and
to the first frame, and the preview frames a second while playing, at the
Balanced and Best qualities and a 1920 x 1080 preview.

    desktop/quorel/quorel-app/bench/playback_bench.py [bin folder] [seconds of play]

Defaults: build/bench/bin, 8 s. The service runs through quorel-ipc spawn on a
PulseAudio server of the script's own with a null sink, with a fresh home.
Baselines from the same run: start-up times are shown beside the service's
own start (spawn to ready), frames a second beside the 30 the session asks for.
"""

import json
import os
import queue
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time


def run(args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kwargs).stdout


def make_media(folder):
    screen = os.path.join(folder, "screen.mp4")
    camera = os.path.join(folder, "camera.mp4")
    for path, size in ((screen, "1920x1080"), (camera, "1280x720")):
        run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
             f"testsrc=size={size}:rate=30:duration=20", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt",
             "yuv420p", path])
    return screen, camera


def project(screen, camera):
    def segment(id, kind):
        return {"id": id, "start": 0.0, "duration": 20.0, "kind": kind, "edited": False, "group": None,
                "order": 0, "created_at": 1.0}

    def clip(id, clip_id, content):
        return segment(id, {"kind": "VideoClip", "scene_id": "s1", "take_id": "t1", "clip_id": clip_id,
                            "clip_start": 0.0, "content_kind": {"kind": content}})

    def source(id, seq, kind):
        return {"id": id, "seq": seq, "name": id, "kind": kind, "enabled": True, "preferred_source_affinities": []}

    def media(id, source_id, location):
        return {"id": id, "kind": {"kind": "Video"}, "status": {"kind": "Ready"}, "source": source_id,
                "project_source": source_id, "duration": 20.0, "location": location}

    return {
        "id": "p", "name": "Bench",
        "scenes": {"s1": {"id": "s1", "seq": "O", "takes": {"t1": {"id": "t1", "started_at": 1.0, "clips": {
            "c-scr": {"id": "c-scr", "media": "m-scr", "source": "scr", "start_offset": 0.0},
            "c-cam": {"id": "c-cam", "media": "m-cam", "source": "cam", "start_offset": 0.0}}}},
            "timeline": {"segments": {
                "v1": clip("v1", "c-scr", "Screen"),
                "v2": clip("v2", "c-cam", "Camera"),
                "l1": segment("l1", {"kind": "Layout", "layout_kind": {"kind": "ScreenWithCameraCorner"}})}}}},
        "sources": {"scr": source("scr", "Q", {"kind": "Screen", "is_window": False}),
                    "cam": source("cam", "R", {"kind": "Camera"})},
        "medias": {"m-scr": media("m-scr", "scr", screen), "m-cam": media("m-cam", "cam", camera)},
        "playback": {"time": 0, "duration": 0, "status": {"kind": "Paused"}},
        "render_target": {"template": "youtube", "width": 1920, "height": 1080},
        "active_tool": {"kind": "Script"}, "is_transcript_panel_active": True, "storage_status": {"kind": "New"},
        "timeline_selection": [], "timeline_tool": {"kind": "Selection"}, "advices": {}, "closing": False,
    }


def snapshot(bin_dir, folder, screen, camera):
    """The initial state with the project quorel-store-sim created, as a snapshot message."""
    command = {"kind": {"kind": "project.create", "project": project(screen, camera)},
               "scope": {"kind": "Project", "project_id": "p"}, "interaction": 1}
    printed = run([os.path.join(bin_dir, "quorel-store-sim"), "--sequential-ids"],
                  input=json.dumps(command) + "\nstate p\n").splitlines()
    state = next(line[6:] for line in printed if line.startswith("state "))
    sequence = max(json.loads(line[6:])["sequence"] for line in printed if line.startswith("patch "))
    root = json.loads(run([os.path.join(bin_dir, "quorel-json"), "initial", "Root"]))
    root["projects"] = {"p": json.loads(state)}
    return json.dumps({"StoreSnapshot": {"snapshot": {"patch_sequence": sequence, "root": root}}})


class SoundServer:
    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="quorel-bench-sound-")
        self.socket = os.path.join(self.folder, "native")
        env = dict(os.environ, HOME=self.folder, XDG_RUNTIME_DIR=self.folder,
                   PULSE_RUNTIME_PATH=os.path.join(self.folder, "pulse"))
        self.process = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes",
             "-L", "module-null-sink sink_name=quorel_bench", "-L",
             f"module-native-protocol-unix auth-anonymous=1 socket={self.socket}"],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                with socket.socket(socket.AF_UNIX) as probe:
                    probe.connect(self.socket)
                    return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("PulseAudio did not start")

    def close(self):
        self.process.terminate()
        self.process.wait()
        shutil.rmtree(self.folder, ignore_errors=True)


def measure(bin_dir, snapshot_line, quality, seconds, pulse):
    home = tempfile.mkdtemp(prefix="quorel-bench-home-")
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), NO_COLOR="1",
               PULSE_SERVER="unix:" + pulse.socket, QUOREL_IPC_TERMINATE_MS="20000")
    for name in ("QUOREL_EXECUTION_SCOPE", "QUOREL_LOG_SESSION_ID", "QUOREL_CRASH_REPORT_ENDPOINT"):
        env.pop(name, None)
    args = json.dumps({"project_id": "p", "quality": {"kind": quality}, "resolution": [1920, 1080]})
    spawned = time.monotonic()
    tool = subprocess.Popen([os.path.join(bin_dir, "quorel-ipc"), "spawn", "playback", args], env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    lines = queue.Queue()

    def read():
        for line in tool.stdout:
            lines.put((time.monotonic(), line))
        lines.put((time.monotonic(), None))

    threading.Thread(target=read, daemon=True).start()

    def until(test, limit=120):
        deadline = time.monotonic() + limit
        while True:
            at, line = lines.get(timeout=max(0.0, deadline - time.monotonic()))
            if line is None:
                raise RuntimeError("the service ended early")
            if test(line):
                return at, line

    ready, _ = until(lambda line: line == "ready\n")
    sent = time.monotonic()
    tool.stdin.write(snapshot_line + "\n")
    tool.stdin.flush()
    first_update, _ = until(lambda line: line.startswith('message {"UpdatePlayback"'))
    first_frame, _ = until(lambda line: line.startswith('message {"VideoPacket"'))
    tool.stdin.write('"Play"\n')
    tool.stdin.flush()
    until(lambda line: '"status":{"kind":"Playing"}' in line)
    # Frames of the normal pool over the play time, from the first one on.
    started, _ = until(lambda line: '.playback-prod"' in line)
    frames = 0
    while True:
        at, line = until(lambda line: '.playback-prod"' in line or '"kind":"End"' in line)
        if '"kind":"End"' in line or at - started >= seconds:
            break
        frames += 1
        last = at
    tool.stdin.close()
    tool.wait(timeout=60)
    shutil.rmtree(home, ignore_errors=True)
    return {"start": ready - spawned, "update": first_update - sent, "frame": first_frame - sent,
            "fps": frames / (last - started) if frames else 0.0}


def main():
    bin_dir = sys.argv[1] if len(sys.argv) > 1 else "build/bench/bin"
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 8.0
    folder = tempfile.mkdtemp(prefix="quorel-bench-media-")
    pulse = SoundServer()
    try:
        screen, camera = make_media(folder)
        line = snapshot(bin_dir, folder, screen, camera)
        for quality in ("Balanced", "Best"):
            m = measure(bin_dir, line, quality, seconds, pulse)
            print(f"{quality:9} service start {m['start'] * 1000:7.1f} ms | snapshot to first UpdatePlayback "
                  f"{m['update'] * 1000:7.1f} ms ({m['update'] / m['start']:.2f}x the start) | to first frame "
                  f"{m['frame'] * 1000:7.1f} ms ({m['frame'] / m['start']:.2f}x) | {m['fps']:5.1f} frames/s "
                  f"({m['fps'] / 30:.2f}x the 30 asked)")
    finally:
        pulse.close()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
