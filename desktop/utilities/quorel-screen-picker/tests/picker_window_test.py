"""`quorel screen-picker` on an X server of the test's own, driven with xdotool.

Usage: picker_window_test.py <path of quorel>

Each test starts Xvfb on a free display (-displayfd), runs the picker there
and waits for what it checks: the windows registered, the page's message in
the log, the process's end. A page that has not yet started listening when
input arrives misses it, or sees a press and not its release; so before a
drag, a click far from it is repeated until its region shows in the log,
and Escape is repeated until the picker ends.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

QUOREL = None
TIMEOUT = 90
REGION_MESSAGE = r'Page message: \{"kind":"UpdateRegion"'


def retry_waits():
    """How long each click or key waits for its effect before the next: a page that listens answers
    the first at once; on a busy machine the later ones wait longer."""
    wait = 0.5
    while True:
        yield wait
        wait = min(wait * 2, 3)


def require(program):
    path = shutil.which(program)
    if path is None:
        raise AssertionError(f"{program} is missing: scripts/install-deps installs it")
    return path


class XServer:
    def __init__(self, width, height):
        reader, writer = os.pipe()
        self.process = subprocess.Popen(
            [require("Xvfb"), "-displayfd", str(writer), "-nolisten", "tcp", "-screen", "0",
             f"{width}x{height}x24", "-noreset"],
            pass_fds=(writer,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(writer)
        with os.fdopen(reader) as numbers:
            number = numbers.readline().strip()
        if not number:
            self.stop()
            raise AssertionError("Xvfb did not report a display")
        self.display = f":{number}"

    def run(self, *args):
        subprocess.run(list(args), env=dict(os.environ, DISPLAY=self.display), check=True, timeout=TIMEOUT,
                       stdout=subprocess.DEVNULL)

    def stop(self):
        self.process.terminate()
        self.process.wait()


class Picker:
    """One `quorel screen-picker` process; its log (standard error) is read as it comes."""

    def __init__(self, display, mode, home):
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_RUNTIME_DIR=os.path.join(home, "run"), GSETTINGS_BACKEND="memory", NO_AT_BRIDGE="1",
                   # Debug records show each page message.
                   QUOREL_EXECUTION_SCOPE="dev", WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS="1")
        env.pop("QUOREL_LOG_SESSION", None)
        if display is None:
            env.pop("DISPLAY", None)
        else:
            env["DISPLAY"] = display
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        self.process = subprocess.Popen([QUOREL, "screen-picker", "--mode", mode], env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.log = []
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read_log, daemon=True)
        self.reader.start()

    def _read_log(self):
        for line in self.process.stderr:
            with self.changed:
                self.log.append(line.rstrip("\n"))
                self.changed.notify_all()

    def wait_log(self, pattern, count=1, timeout=TIMEOUT):
        """The log lines matching `pattern` once there are `count` of them, or None."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                found = [line for line in self.log if re.search(pattern, line)]
                left = deadline - time.monotonic()
                if len(found) >= count or left <= 0 or self.process.poll() is not None:
                    return found if len(found) >= count else None
                self.changed.wait(min(left, 0.5))

    def finish(self, timeout=TIMEOUT):
        """Standard output and exit status once the process has ended."""
        self.process.wait(timeout)
        out = self.process.stdout.read()
        self.reader.join(timeout)
        return out, self.process.returncode

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.reader.join(TIMEOUT)
        self.process.stdout.close()
        self.process.stderr.close()


class ScreenPickerWindows(unittest.TestCase):
    def start(self, width=1920, height=1080, monitors=(), mode="region"):
        self.server = XServer(width, height)
        self.addCleanup(self.server.stop)
        for monitor in monitors:
            self.server.run(require("xrandr"), "--setmonitor", *monitor)
        home = tempfile.mkdtemp(prefix="quorel-picker-")
        self.addCleanup(shutil.rmtree, home, True)
        self.picker = Picker(self.server.display, mode, home)
        self.addCleanup(self.picker.kill)
        self.registered = self.picker.wait_log(r"Registered window \d+ for display",
                                               count=max(1, len(monitors)))
        self.assertIsNotNone(self.registered, "\n".join(self.picker.log))

    def xdotool(self, *args):
        self.server.run(require("xdotool"), *args)

    def until_region_at(self, x, y, action):
        """Repeats `action` until the page reports a region whose corner is (x, y)."""
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            action()
            # A drag made again before the last one's region is in would mix with it: a late answer
            # is waited for.
            if self.picker.wait_log(REGION_MESSAGE + f'.*"x":{x},"y":{y},', timeout=3) is not None:
                return
        self.fail(f"the page never reported a region at {x}, {y}:\n" + "\n".join(self.picker.log))

    def until_page_listens(self, x):
        """Clicks near the bottom right of the 1920 x 1080 display at `x` until its page reports a region."""
        x = x // 1920 * 1920 + 1700
        deadline = time.monotonic() + TIMEOUT
        waits = retry_waits()
        while time.monotonic() < deadline:
            self.xdotool("mousemove", str(x), "900", "click", "1")
            if self.picker.wait_log(REGION_MESSAGE, timeout=next(waits)) is not None:
                return
        self.fail("the page never reported a region:\n" + "\n".join(self.picker.log))

    def until_ended(self, action):
        deadline = time.monotonic() + TIMEOUT
        waits = retry_waits()
        while self.picker.process.poll() is None and time.monotonic() < deadline:
            action()
            try:
                self.picker.process.wait(next(waits))
            except subprocess.TimeoutExpired:
                pass

    def drag(self, start, end):
        """A drag on a page that listens, far from the region made to learn that it does. The
        state pushed for that region ends a drag under way, should it arrive late: the drag is
        then made again."""
        self.until_page_listens(start[0])
        middle = ((start[0] + end[0]) // 2, (start[1] + end[1]) // 2)
        self.until_region_at(*start, lambda: self.xdotool(
            "mousemove", *map(str, start), "mousedown", "1", "mousemove", *map(str, middle),
            "mousemove", *map(str, end), "mouseup", "1"))

    def outcome(self):
        try:
            out, status = self.picker.finish()
        except subprocess.TimeoutExpired:
            self.fail("the picker did not end:\n" + "\n".join(self.picker.log))
        lines = out.splitlines()
        self.assertEqual(len(lines), 1, f"standard output: {out!r}\nlog:\n" + "\n".join(self.picker.log))
        return json.loads(lines[0]), status

    def confirm(self):
        self.xdotool("key", "Return")
        return self.outcome()

    def test_a_drag_then_return_selects_the_region(self):
        self.start()
        self.drag((100, 120), (500, 420))
        result, status = self.confirm()
        self.assertEqual(status, 0)
        display = re.search(r"for display (\S+)", self.registered[0]).group(1)
        self.assertEqual(result, {"Success": {"Region": {
            "display_id": display,
            "logical_x": 100, "logical_y": 120, "logical_width": 400, "logical_height": 300,
            "logical_absolute_x": 100, "logical_absolute_y": 120,
            "physical_x": 100, "physical_y": 120, "physical_width": 400, "physical_height": 300,
            "physical_absolute_x": 100, "physical_absolute_y": 120}}})

    def test_a_click_without_moving_selects_the_smallest_region_there(self):
        self.start()
        self.until_page_listens(300)
        self.until_region_at(300, 300, lambda: self.xdotool("mousemove", "300", "300", "click", "1"))
        result, status = self.confirm()
        self.assertEqual(status, 0)
        region = result["Success"]["Region"]
        self.assertEqual((region["logical_x"], region["logical_y"], region["logical_width"],
                          region["logical_height"]), (300, 300, 100, 100))

    def test_escape_cancels(self):
        for mode in ("region", "window"):
            with self.subTest(mode=mode):
                self.start(mode=mode)
                self.xdotool("mousemove", "300", "300")
                self.until_ended(lambda: self.xdotool("key", "Escape"))
                self.assertEqual(self.outcome(), ("Canceled", 0))
                self.doCleanups()

    def test_a_region_on_the_second_monitor_is_relative_to_it(self):
        self.start(width=3840, height=1080, monitors=(
            ("PICKER-LEFT", "1920/508x1080/286+0+0", "screen"),
            ("PICKER-RIGHT", "1920/508x1080/286+1920+0", "none")))
        self.assertIn("Registered window 0 for display PICKER-LEFT at 0,0 (1920x1080)", self.registered[0])
        self.assertIn("Registered window 1 for display PICKER-RIGHT at 1920,0 (1920x1080)", self.registered[1])
        self.drag((2020, 150), (2320, 350))
        result, status = self.confirm()
        self.assertEqual(status, 0)
        region = result["Success"]["Region"]
        self.assertEqual(region["display_id"], "PICKER-RIGHT")
        self.assertEqual((region["logical_x"], region["logical_absolute_x"], region["logical_y"],
                          region["logical_width"], region["logical_height"]), (100, 2020, 150, 300, 200))
        self.assertEqual(region["physical_absolute_x"], 2020)

    def test_without_an_x_server_the_picker_fails_at_once(self):
        # A display number no server answers on: one above Xvfb's own.
        server = XServer(640, 480)
        unused = f":{int(server.display[1:]) + 1000}"
        server.stop()
        for display in (None, unused):
            with self.subTest(display=display), tempfile.TemporaryDirectory() as home:
                picker = Picker(display, "region", home)
                self.addCleanup(picker.kill)
                out, status = picker.finish(timeout=30)
                self.assertEqual((out, status), ('{"Error":"No display found"}\n', 1))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    QUOREL = sys.argv.pop(1)
    unittest.main(verbosity=2)
