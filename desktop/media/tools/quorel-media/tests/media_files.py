"""Media files for the tool's tests, made by the ffmpeg command line."""

import subprocess

TIMEOUT = 180


def make(path, *inputs_and_options):
    """Runs ffmpeg with the arguments and `path` as its output; returns `path`."""
    subprocess.run(["ffmpeg", "-v", "error", "-y", *inputs_and_options, path], check=True, timeout=TIMEOUT)
    return path
