"""The developer tool quorel-nc: generated models, model checks and the
features of a signal frame by frame.

    nc_tool_test.py <quorel-nc binary>
"""

import array
import math
import os
import subprocess
import sys
import tempfile

TOOL = sys.argv[1]
# Dense 42→24, GRUs of 24, 48 and 96 neurons, outputs 22 and 1, each record
# with its three header bytes.
MODEL_SIZE = ((3 + 42 * 24 + 24) + (3 + 6 * 24 * 24 + 72) + (3 + 3 * 48 * 90 + 3 * 48 * 48 + 144) +
              (3 + 3 * 96 * 114 + 3 * 96 * 96 + 288) + (3 + 96 * 22 + 22) + (3 + 24 + 1))

failures = []


def run(*args):
    done = subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=120)
    return done.returncode, done.stdout


def check(name, condition, detail=""):
    if not condition:
        failures.append(f"{name}: {detail}")


def write_samples(path, samples):
    with open(path, "wb") as out:
        array.array("f", samples).tofile(out)


with tempfile.TemporaryDirectory(prefix="quorel-nc-test-") as folder:
    first = os.path.join(folder, "first.rnn")
    again = os.path.join(folder, "again.rnn")
    other = os.path.join(folder, "other.rnn")
    check("gen-rnn", run("gen-rnn", first, "--seed", "5") == (0, ""))
    run("gen-rnn", again, "--seed", "5")
    run("gen-rnn", other, "--seed", "6")
    with open(first, "rb") as f:
        model = f.read()
    check("model size", len(model) == MODEL_SIZE, len(model))
    check("model header", model[:3] == bytes([42, 24, 0]), model[:3])
    with open(again, "rb") as f:
        check("same seed, same model", f.read() == model)
    with open(other, "rb") as f:
        check("other seed, other weights", f.read() != model)
    check("rnn-check ok", run("rnn-check", first) == (0, "ok\n"))

    refused = "error Could not load model from bytes\n"
    for name, content in [("short", model[:-1]), ("long", model + b"\0"), ("activation 3", model[:2] + b"\3" + model[3:]),
                          ("empty", b"")]:
        path = os.path.join(folder, name)
        with open(path, "wb") as out:
            out.write(content)
        check(f"rnn-check {name}", run("rnn-check", path) == (1, refused), run("rnn-check", path))
    status, out = run("rnn-check", os.path.join(folder, "missing.rnn"))
    check("rnn-check missing file", status == 1 and out.startswith("error ") and "missing.rnn" in out, out)

    # Two whole frames of silence and a part frame that is left out.
    zeros = os.path.join(folder, "zeros.f32")
    write_samples(zeros, [0.0] * (2 * 480 + 100))
    status, out = run("features", "--in", zeros)
    lines = out.splitlines()
    check("features of silence", status == 0 and len(lines) == 4, out)
    check("silent frame", lines[0] == "frame 0 silent 1 period 766 gain 0", lines[0])
    check("silent features", lines[1] == "features" + " 0" * 42, lines[1])
    check("second frame", lines[2].startswith("frame 1 silent 1 "), lines[2])

    # A 200 Hz buzz at half scale: spoken frames with its period.
    buzz = os.path.join(folder, "buzz.f32")
    write_samples(buzz, [0.5 * sum(math.sin(2 * math.pi * 200 * h * i / 48000) / h for h in range(1, 8)) / 2
                         for i in range(480 * 8)])
    status, out = run("features", "--in", buzz)
    lines = out.splitlines()
    check("features of a buzz", status == 0 and len(lines) == 16, out)
    last = lines[-2].split()
    check("spoken frame", last[:4] == ["frame", "7", "silent", "0"], lines[-2])
    check("buzz period", abs(int(last[5]) - 240) <= 2, lines[-2])
    values = [float(v) for v in lines[-1].split()[1:]]
    check("42 features", len(values) == 42, lines[-1])
    check("period feature", abs(values[40] - 0.01 * (int(last[5]) - 300)) < 1e-6, values[40])

    check("usage", run("features", zeros)[0] == 2)
    check("unknown subcommand", run("denoise")[0] == 2)

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("quorel-nc: all checks passed")
