"""`quorel-json task-hash` and `quorel-json read` of typed payloads, checked
against Debian's b3sum over the same texts.

    task_hash_tool_test.py <quorel-json>
"""

import subprocess
import sys
import unittest

TOOL = ""


def run(args: list[str], text: str) -> str:
    return subprocess.run([TOOL, *args], input=text.encode(), capture_output=True, check=False).stdout.decode()


def b3sum(text: str) -> str:
    out = subprocess.run(["b3sum", "--no-names"], input=text.encode(), capture_output=True, check=True)
    return out.stdout.decode().strip()


class TaskHash(unittest.TestCase):
    def test_hashes_equal_b3sum(self):
        cases = [
            ("request_permissions", '{"type":"RequestPermissionsTaskArgs","Camera":null}', '"Camera"'),
            ("request_permissions", '{"Microphone":null,"type":"RequestPermissionsTaskArgs"}', '"Microphone"'),
            ("check_permissions", '{"type":"CheckPermissionsTaskArgs","extra":1}', "{}"),
            ("compute_thumbnail", '{"time":0,"path":"/v/a b.mp4","type":"ComputeThumbnailTaskArgs"}',
             '{"path":"/v/a b.mp4","time":0.0}'),
        ]
        for kind, payload, own_form in cases:
            with self.subTest(payload=payload):
                args_hash = b3sum(own_form)
                self.assertEqual(run(["task-hash", kind], payload),
                                 f"args {args_hash}\nrequest {b3sum(kind + ':' + args_hash)}\n")

    def test_failures(self):
        self.assertEqual(run(["task-hash", "k"], '{"type":"Nope"}').split(", expected")[0],
                         "error: unknown variant `Nope`")
        self.assertEqual(run(["task-hash"], "{}"), "error: usage: quorel-json task-hash <kind>\n")

    def test_read_payload_families(self):
        out = run(["read", "TaskUpdate", "--from", "tree"], '{"type":"ExportVideoTaskUpdate","Progress":{"total_time":2,"time":1}}')
        self.assertEqual(out.splitlines()[:2], [
            'tree: {"Progress":{"time":1.0,"total_time":2.0},"type":"ExportVideoTaskUpdate"}',
            'straight: {"type":"ExportVideoTaskUpdate","Progress":{"time":1.0,"total_time":2.0}}',
        ])
        self.assertEqual(run(["read", "TaskArgs"], '{"type":5}'),
                         "error: invalid type: integer `5`, expected dyn TaskArgs at line 1 column 9\n")


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main()
