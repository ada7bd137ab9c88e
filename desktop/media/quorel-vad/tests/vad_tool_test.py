"""The developer tool quorel-vad: one detection from the command line, with
the model shipped in resources/ on a sentence spoken by espeak-ng.

    vad_tool_test.py <quorel-vad binary>
"""

import array
import os
import subprocess
import sys
import tempfile

TOOL = sys.argv[1]
BIN = os.path.dirname(os.path.realpath(TOOL))
MODEL = os.path.join(BIN, "resources", "silero_vad.onnx")
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RATE = 16000

failures = []


def run(*args, stdin=b""):
    done = subprocess.run([TOOL, *args], input=stdin, capture_output=True, timeout=120)
    return done.returncode, done.stdout.decode()


def check(name, condition, detail=""):
    if not condition:
        failures.append(f"{name}: {detail}")


def floats(samples):
    return array.array("f", samples).tobytes()


def spoken_sentence(folder):
    """espeak-ng's sentence as 16 kHz mono floats (ffmpeg resamples)."""
    wav = os.path.join(folder, "sentence.wav")
    subprocess.run(["espeak-ng", "-w", wav, "The quick brown fox jumps over the lazy dog."], check=True, timeout=60)
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", wav, "-ac", "1", "-ar", str(RATE), "-f", "f32le", "-"],
                         check=True, capture_output=True, timeout=60).stdout
    return array.array("f", raw)


with tempfile.TemporaryDirectory(prefix="quorel-vad-test-") as folder:
    missing = os.path.join(folder, "absent.onnx")
    check("missing model", run(missing) == (1, f"error Model path does not exist: {missing}\n"), run(missing))
    check("empty input", run(MODEL) == (0, "duration 0\n"), run(MODEL))
    check("100 samples", run(MODEL, stdin=floats([0.0] * 100)) == (0, "duration 0.00625\n"))
    check("unreadable input", run(MODEL, "--in", missing)[0] == 1)

    sentence = spoken_sentence(folder)
    loud = [i for i, value in enumerate(sentence) if abs(value) > 0.01]
    check("espeak-ng spoke", len(loud) > RATE // 2, len(loud))
    signal = array.array("f", [0.0] * RATE) + sentence + array.array("f", [0.0] * RATE)
    path = os.path.join(folder, "signal.f32")
    with open(path, "wb") as out:
        signal.tofile(out)
    # The speech in fixed-point time (1/10 000 s), widened by one chunk of
    # 300 on either side: a chunk that holds its first or last sound counts.
    speech_start = (RATE + loud[0]) * 10000 // RATE - 300
    speech_end = (RATE + loud[-1]) * 10000 // RATE + 300
    status, text = run(MODEL, "--in", path)
    check("detection", status == 0, text)
    lines = text.splitlines()
    duration = len(signal) / RATE
    check("duration", lines[-1:] == [f"duration {duration!r}"], (lines[-1:], duration))
    segments = [tuple(int(value) for value in line.split()[1:]) for line in lines if line.startswith("segment ")]
    check("speech found", len(segments) >= 1, text)
    check("one line each", len(segments) + 1 == len(lines), text)
    for start, end in segments:
        check("chunk multiples", start % 300 == 0 and end % 300 == 0, (start, end))
        check("within the speech", speech_start <= start < end <= speech_end, (start, end, speech_start, speech_end))
    check("ascending, apart", all(a[1] < b[0] for a, b in zip(segments, segments[1:])), segments)
    check("standard input", run(MODEL, stdin=signal.tobytes()) == (0, text))

# The runtime the tool loads is the copy beside it.
resolved = subprocess.run(["ldd", TOOL], capture_output=True, text=True, timeout=60).stdout
runtime = [line.split("=>")[1].split()[0] for line in resolved.splitlines() if "libonnxruntime.so.1" in line]
check("runtime beside the tool", [os.path.realpath(p) for p in runtime] == [os.path.join(BIN, "libonnxruntime.so.1")],
      resolved)

# No file of the npm packages is in the repository or its history.
history = subprocess.run(["git", "-C", SOURCE, "log", "--all", "--format=", "--name-only"], capture_output=True,
                         text=True, timeout=120)
check("git history readable", history.returncode == 0, history.stderr)
npm_files = [name for name in history.stdout.splitlines()
             if name.endswith((".onnx", "libonnxruntime.so.1", "onnxruntime_c_api.h")) or "_npm/" in name]
check("no npm package file committed", not npm_files, npm_files)

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("quorel-vad: all checks passed")
