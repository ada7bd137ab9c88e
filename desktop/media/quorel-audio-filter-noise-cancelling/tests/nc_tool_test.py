"""The developer tool quorel-nc: generated models, model checks, the
features of a signal frame by frame and the noise-cancelling node over a file.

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


def read_samples(path):
    with open(path, "rb") as f:
        return array.array("f", f.read()).tolist()


def single(value):
    return array.array("f", [value])[0]


def run_filter(folder, samples, *args):
    """(status, stdout lines, stderr, output samples) of `filter` over the samples."""
    source = os.path.join(folder, "in.f32")
    target = os.path.join(folder, "out.f32")
    write_samples(source, samples)
    if os.path.exists(target):
        os.remove(target)
    done = subprocess.run([TOOL, "filter", "--in", source, "--out", target, *args], capture_output=True, text=True,
                          timeout=120)
    return done.returncode, done.stdout.splitlines(), done.stderr, read_samples(target)


def high_passed(samples):
    """The stage's DC-blocking filter over the samples, in its ×32767 scale and
    single-precision steps, scaled back."""
    a, b = single(1.99599), single(-0.996)
    m0 = m1 = 0.0
    out = []
    for sample in samples:
        x = single(sample * 32767)
        y = single(x + m0)
        m0 = single(y * a - 2 * x + m1)
        m1 = single(y * b + x)
        out.append(y / 32767)
    return out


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

    # The node over a file: pass-through below strength 0.05, with no model.
    noise = [0.3 * math.sin(i * 0.01) + 0.05 * math.sin(i * 1.3) for i in range(5000)]
    stored = array.array("f", noise).tolist()
    missing = os.path.join(folder, "missing.rnn")
    for strength in ["0", "0.0499"]:
        status, lines, log, out = run_filter(folder, noise, "--strength", strength, "--rnn", missing)
        check(f"pass-through {strength}", status == 0 and lines == [f"read {i} 1024" for i in range(0, 4096, 1024)] +
              ["read 4096 904", "end"], lines)
        check(f"pass-through {strength} output", out == stored)
        check(f"pass-through {strength} logs", "WARN" not in log, log)
    status, lines, log, _ = run_filter(folder, noise, "--strength", "1.5", "--rnn", first)
    check("clamped", status == 0 and lines[-1] == "end" and len(lines) == 12, lines)
    check("clamp warning", "NoiseCancellingAudioFilter strength must be between 0.0 and 1.0, clamping" in log, log)
    status, lines, log, out = run_filter(folder, noise, "--strength", "0.5", "--channels", "2", "--rnn", missing)
    check("stereo passes through", status == 0 and lines[0] == "read 0 1024" and out == stored, lines)
    check("stereo warning", "NoiseCancellingAudioFilter only supports mono audio, skipping noise cancelling" in log,
          log)
    # No DeepFilterNet model: "quality" says so, "auto" takes the RNNoise stage.
    needs = f'error Noise cancelling "Quality" needs the model missing.tar.gz in {folder}, which is not installed; ' \
            'choose "Speed"'
    for stage, error in [(["--stage", "quality", "--default", "speed"], needs),
                         (["--default", "quality"], f'error "{missing}": No such file or directory (os error 2)')]:
        status, lines, log, out = run_filter(folder, noise, *stage, "--rnn", missing,
                                             "--dfn", os.path.join(folder, "missing.tar.gz"))
        check(f"{stage} without a DeepFilterNet model", status == 1 and lines == [error], lines)
    info = "Loading NnNoiseless model from " + missing
    check("model path logged", info in log, log)

    # Model errors end the run.
    status, lines, _, _ = run_filter(folder, noise, "--strength", "1", "--rnn", missing)
    check("missing model", status == 1 and lines == [f'error "{missing}": No such file or directory (os error 2)'],
          lines)
    empty = os.path.join(folder, "empty")
    status, lines, _, _ = run_filter(folder, noise, "--stage", "auto", "--rnn", empty)
    check("empty model", status == 1 and lines == [f'error "{empty}": Could not load model from bytes'], lines)

    # Frames of 480, the last one short.
    status, lines, _, out = run_filter(folder, [0.0] * 1000, "--strength", "1", "--rnn", first)
    check("zeros in frames", status == 0 and lines == ["read 0 480", "read 480 480", "read 960 40", "end"], lines)
    check("zeros stay zeros", out == [0.0] * 1000, out[:4])

    # Frames analysed as silent come back high-passed, one frame late, and
    # mixed half and half with the raw input at strength 0.5.
    quiet = [1e-6 * math.sin(2 * math.pi * 1000 * i / 48000) for i in range(480 * 6)]
    expected = [0.0] * 480 + high_passed(array.array("f", quiet).tolist())[:-480]
    raw = [0.0] * 480 + array.array("f", quiet).tolist()[:-480]
    for strength, want in [("1", expected), ("0.5", [(e + r) / 2 for e, r in zip(expected, raw)])]:
        status, lines, _, out = run_filter(folder, quiet, "--strength", strength, "--rnn", first)
        check(f"silent frames at {strength}", status == 0 and len(lines) == 7 and len(out) == len(quiet), lines)
        error = max(abs(a - b) for a, b in zip(out, want))
        check(f"silent frames at {strength} one frame late", error < 1e-9, error)

    check("usage", run("features", zeros)[0] == 2)
    check("filter usage", run("filter", "--in", zeros)[0] == 2)
    check("unknown subcommand", run("denoise")[0] == 2)

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("quorel-nc: all checks passed")
