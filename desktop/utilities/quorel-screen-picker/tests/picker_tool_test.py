"""quorel-picker sim: page messages read and applied as the picker host does."""

import json
import subprocess
import sys
import unittest

TOOL = sys.argv.pop(1)
NAMES = "expected one of `Cancel`, `Confirm`, `UpdateRegion`, `UpdateRegionAspectRatioLock`, `Error`"


def sim(lines, *args):
    """The tool's output lines after the registration pushes, for messages `lines`."""
    run = subprocess.run([TOOL, "sim", *args], input="".join(l + "\n" for l in lines), capture_output=True,
                         text=True, timeout=60, check=True)
    out = run.stdout.splitlines()
    registered = sum(1 for a in args if a == "--window")
    return out[registered:], run.stderr


def region(x=10, y=20, width=30, height=40, window_id=0):
    return json.dumps({"kind": "UpdateRegion",
                       "region": {"window_id": window_id, "x": x, "y": y, "width": width, "height": height}})


def state_of(line):
    assert line.startswith("state "), line
    return json.loads(line[len("state "):])


class Reader(unittest.TestCase):
    def test_rejected_messages_change_nothing(self):
        cases = [
            ('{"kind":"cancel"}', "unknown variant `cancel`, " + NAMES),
            (region(x=12.5), "invalid type: floating point `12.5`, expected i32"),
            (region(x=12.0), "expected i32"),
            (region(width=-5), "expected u32"),
            (region(x=None), "expected i32"),
            ('{"kind":"UpdateRegion","region":{"window_id":0,"x":1,"x":2,"y":0,"width":1,"height":1}}',
             "duplicate field `x`"),
            ('{"kind":"Error"}', "missing field `error`"),
        ]
        out, err = sim([text for text, _ in cases], "--window", "0,d,0,0,100,100")
        self.assertEqual(len(out), len(cases))
        for (text, expected), line in zip(cases, out):
            with self.subTest(text=text):
                self.assertTrue(line.startswith("error "), line)
                self.assertIn(expected, line)
        self.assertIn("Error parsing IPC message: unknown variant `cancel`", err)

    def test_accepted_forms_and_state(self):
        out, _ = sim([
            region(x=-1920, y=5, width=7, height=8),
            '["UpdateRegion",[0,1,2,3,4]]',
            '{"kind":"UpdateRegion","region":[0,-1,2,3,4],"extra":1}',
            '{"kind":"UpdateRegionAspectRatioLock","aspect_ratio_lock":1.7777777777777777}',
            '{"kind":"UpdateRegionAspectRatioLock","aspect_ratio_lock":1}',
            '{"kind":"UpdateRegionAspectRatioLock"}',
            '{"kind":"UpdateRegionAspectRatioLock","aspect_ratio_lock":0.5625}',
            '{"kind":"UpdateRegionAspectRatioLock","aspect_ratio_lock":null}',
        ], "--window", "0,d,-1920,0,1920,1080")
        regions = [state_of(line)["current_region"] for line in out[:3]]
        self.assertEqual(regions, [{"window_id": 0, "x": -1920, "y": 5, "width": 7, "height": 8},
                                   {"window_id": 0, "x": 1, "y": 2, "width": 3, "height": 4},
                                   {"window_id": 0, "x": -1, "y": 2, "width": 3, "height": 4}])
        locks = [line.rsplit('"region_aspect_ratio_lock":', 1)[1] for line in out[3:]]
        self.assertEqual(locks, ["1.7777778}", "1.0}", "null}", "0.5625}", "null}"])


class Host(unittest.TestCase):
    def test_registration_pushes_list_windows_in_order(self):
        run = subprocess.run([TOOL, "sim", "--window", "0,a,0,0,10,10", "--window", "1,b,10,0,10,10"],
                             input="", capture_output=True, text=True, timeout=60, check=True)
        states = [state_of(line) for line in run.stdout.splitlines()]
        self.assertEqual([[w["display_id"] for w in s["windows"]] for s in states], [["a"], ["a", "b"]])
        self.assertEqual(states[0], {"mode": {"kind": "Region"}, "windows": states[0]["windows"],
                                     "current_region": None, "region_aspect_ratio_lock": None})

    def test_loop_events_follow_the_push(self):
        out, _ = sim(['{"kind":"Cancel"}', '{"kind":"Error","error":"boom"}', '{"kind":"Confirm"}'],
                     "--window", "0,d,0,0,10,10", "--mode", "screen")
        self.assertEqual([line.split(" ")[0] for line in out], ["state", "loop", "state", "loop", "state", "loop",
                                                                "selection"])
        self.assertEqual(state_of(out[0])["mode"], {"kind": "Screen"})
        self.assertEqual(out[1:7:2], ["loop Cancel", "loop Error boom", "loop ConfirmRegion"])
        self.assertEqual(out[6], "selection none")

    def test_selection(self):
        # Window id 1 names the second display.
        out, _ = sim([region(x=2020, y=50, width=200, height=100, window_id=1), '{"kind":"Confirm"}'],
                     "--window", "0,DP-1,0,0,1920,1080", "--window", "1,DP-2,1920,0,1920,1080", "--scale", "1.5")
        self.assertEqual(out[-1], 'selection {"Region":{"display_id":"DP-2","logical_x":100,"logical_y":50,'
                         '"logical_width":200,"logical_height":100,"logical_absolute_x":2020,"logical_absolute_y":50,'
                         '"physical_x":150,"physical_y":75,"physical_width":300,"physical_height":150,'
                         '"physical_absolute_x":3030,"physical_absolute_y":75}}')
        out, _ = sim([region(x=0, y=0, width=101, height=1), '{"kind":"Confirm"}'],
                     "--window", "0,d,0,0,1920,1080", "--scale", "1.25")
        self.assertEqual(json.loads(out[-1][len("selection "):])["Region"]["physical_width"], 126)

    def test_products_saturate_and_not_a_number_is_zero(self):
        big = 4294967295
        out, _ = sim([region(x=-2147483648, y=2147483647, width=big, height=big), '{"kind":"Confirm"}'],
                     "--window", "0,d,0,0,10,10", "--scale", "2")
        selection = json.loads(out[-1][len("selection "):])["Region"]
        self.assertEqual((selection["physical_absolute_x"], selection["physical_absolute_y"],
                          selection["physical_width"]), (-2147483648, 2147483647, big))
        out, _ = sim([region(), '{"kind":"Confirm"}'], "--window", "0,d,0,0,10,10", "--scale", "nan")
        selection = json.loads(out[-1][len("selection "):])["Region"]
        self.assertEqual((selection["physical_x"], selection["physical_width"]), (0, 0))

    def test_unknown_window_keeps_the_picker_running(self):
        out, err = sim([region(window_id=7), '{"kind":"Confirm"}', region(), '{"kind":"Confirm"}'],
                       "--window", "0,d,0,0,100,100")
        self.assertEqual(out[3], "Unable to find matching window for 7")
        self.assertIn("Unable to find matching window for 7", err)
        self.assertTrue(out[-1].startswith('selection {"Region":{"display_id":"d"'))


if __name__ == "__main__":
    unittest.main()
