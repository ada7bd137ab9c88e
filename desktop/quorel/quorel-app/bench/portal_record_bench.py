#!/usr/bin/env python3
"""A 10-s take of a 1920 x 1080 monitor through the local-capture service on
both screen paths in the same run: the ScreenCast portal of a real headless
GNOME desktop (tests/desktop_stack/stack.sh: mutter, PipeWire,
xdg-desktop-portal-gnome; weston-simple-shm drawing on it), then X11 (an Xvfb
of its own showing ffplay's moving testsrc2). Per path it prints the frames a
second in the file, the service's CPU milliseconds per frame and the
compositor's (mutter, or the X server), then the portal's figures over X11's.
Run as root (the desktop runs as a user of its own).

portal_record_bench [--seconds N] [--bin DIR]
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from record_under_load import cpu_seconds, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
STACK_DIR = os.path.join(HERE, "..", "tests", "desktop_stack")
READY = 'message {"StatusUpdate":{"status":"Ready"}}'


class Tool:
    """`quorel-ipc spawn local_capture` of one display, its lines kept."""

    def __init__(self, command, env):
        self.process = subprocess.Popen(command, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True, bufsize=1)
        os.set_blocking(self.process.stdout.fileno(), False)
        self.text = ""

    def seen(self, text, start=0):
        try:
            self.text += self.process.stdout.read() or ""
        except (BlockingIOError, TypeError):
            pass
        return text in self.text[start:]

    def send(self, payload):
        self.process.stdin.write(json.dumps(payload) + "\n")
        self.process.stdin.flush()

    def pid(self):
        head = "[local_capture:"
        at = self.text.find(head)
        return int(self.text[at + len(head):].split("]")[0]) if at >= 0 else -1

    def close(self):
        self.process.stdin.close()
        self.process.wait(60)


def frames_of(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_entries", "stream=nb_read_frames",
                          "-of", "csv=p=0", path], capture_output=True, text=True).stdout.strip()
    return int(out) if out.isdigit() else 0


def take(command, env, display_id, file, seconds, compositor):
    """Frames a second and CPU milliseconds a frame of the service and of the compositor."""
    source = json.dumps({"sources": [{"source": display_id}], "queue_configuration": "Balanced"})
    tool = Tool(command + ["spawn", "local_capture", source], env)
    try:
        try:
            wait_for(lambda: tool.seen(READY), 180, "the service's Ready")
        except RuntimeError:
            sys.stderr.write(tool.text[-3000:])
            raise
        pid = tool.pid()
        service_before, compositor_before = cpu_seconds(pid), cpu_seconds(compositor)
        started = len(tool.text)
        tool.send({"StartRecording": [[display_id], {
            "context": {"project_id": "p", "scene_id": "s", "take_id": "t"},
            "destination_ids": {display_id: "m1"}, "destination_paths": {"m1": file},
            "preferred_video_encoder": {"kind": "Hardware"}}]})
        wait_for(lambda: tool.seen('"status":{"Recording"', started), 60, "the take")
        time.sleep(seconds)  # the take's length
        service_used = cpu_seconds(pid) - service_before
        compositor_used = cpu_seconds(compositor) - compositor_before
        stopped = len(tool.text)
        tool.send("StopRecording")
        wait_for(lambda: tool.seen(READY, stopped), 60, "the take's end")
    finally:
        tool.close()
    frames = frames_of(file)
    per_frame = 1000 / frames if frames else float("nan")
    return frames / seconds, service_used * per_frame, compositor_used * per_frame


def portal_take(bin_dir, work, seconds):
    state = os.path.join(work, "stack")
    env = {**os.environ, "WL_STATE": state, "WL_SIZE": "1920x1080"}
    stack = os.path.join(STACK_DIR, "stack.sh")
    subprocess.run([stack, "start"], env=env, check=True, stdout=subprocess.DEVNULL)
    try:
        subprocess.run([stack, "bg", "shm", "weston-simple-shm"], env=env, check=True, stdout=subprocess.DEVNULL)
        home = os.path.join(work, "portal-home")
        os.makedirs(home)
        shutil.chown(home, "wl5", "wl5")
        user_env = [f"HOME={home}", f"XDG_DATA_HOME={home}/data", "NO_COLOR=1", "QUOREL_EXECUTION_SCOPE=dev",
                    "QUOREL_IPC_TERMINATE_MS=20000", f"QUOREL_SCREEN_PATH_FILE={home}/screen-path"]
        run = [stack, "run", "env"] + user_env
        listed = subprocess.run(run + [os.path.join(bin_dir, "quorel-capture-probe"), "list"], env=env,
                                capture_output=True, text=True).stdout
        display_id = next(json.loads(line[7:])["id"] for line in listed.splitlines()
                          if line.startswith('source {') and '"portal-' in line and '"is_window":false' in line)
        answer = subprocess.Popen(run + ["/usr/bin/python3", os.path.join(STACK_DIR, "a11y.py"), "share", "180"],
                                  env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        mutter = int(open(os.path.join(state, "mutter.pid")).read())
        figures = take(run + [os.path.join(bin_dir, "quorel-ipc")], env, display_id,
                       os.path.join(home, "screen.mov"), seconds, mutter)
        answer.wait(30)
        return figures
    finally:
        subprocess.run([stack, "stop"], env=env, stdout=subprocess.DEVNULL)


def x11_take(bin_dir, work, seconds):
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-screen", "0",
                             "1920x1080x24", "-noreset"], pass_fds=[write_end], stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    while not number.endswith(b"\n"):
        number += os.read(read_end, 16) or sys.exit("Xvfb did not start")
    os.close(read_end)
    home = os.path.join(work, "x11-home")
    env = {**os.environ, "DISPLAY": ":" + number.decode().strip(), "HOME": home, "XDG_DATA_HOME": home + "/data",
           "NO_COLOR": "1", "QUOREL_EXECUTION_SCOPE": "dev", "QUOREL_IPC_TERMINATE_MS": "20000",
           "QUOREL_CAPTURE_BACKEND": "x11"}
    player = subprocess.Popen(["ffplay", "-loglevel", "quiet", "-an", "-noborder", "-left", "0", "-top", "0", "-x",
                               "1920", "-y", "1080", "-f", "lavfi", "testsrc2=size=1920x1080:rate=60"], env=env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        os.makedirs(home)
        listed = subprocess.run([os.path.join(bin_dir, "quorel-capture-probe"), "list"], env=env,
                                capture_output=True, text=True).stdout
        display_id = next(json.loads(line[7:])["id"] for line in listed.splitlines()
                          if line.startswith('source {') and '"is_window":false' in line)
        return take([os.path.join(bin_dir, "quorel-ipc")], env, display_id, os.path.join(home, "screen.mov"),
                    seconds, xvfb.pid)
    finally:
        player.terminate()
        xvfb.terminate()
        player.wait()
        xvfb.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--bin", default=os.path.dirname(os.path.abspath(sys.argv[0])))
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="quorel-portal-bench-")
    os.chmod(work, 0o755)
    try:
        portal = portal_take(args.bin, work, args.seconds)
        x11 = x11_take(args.bin, work, args.seconds)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{'path':8} {'fps':>6} {'service ms/frame':>17} {'compositor ms/frame':>20}")
    for name, (fps, service, compositor) in (("portal", portal), ("x11", x11)):
        print(f"{name:8} {fps:6.1f} {service:17.2f} {compositor:20.2f}")
    print(f"{'ratio':8} {portal[0] / x11[0]:6.2f} {portal[1] / x11[1]:17.2f} {portal[2] / x11[2]:20.2f}")


if __name__ == "__main__":
    main()
