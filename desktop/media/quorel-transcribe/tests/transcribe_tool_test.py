"""The developer tool quorel-transcribe: the tiny model it writes, and
transcriptions of silence and of a sentence spoken by espeak-ng with that
model and the Silero model shipped in resources/.

    transcribe_tool_test.py <quorel-transcribe binary>
"""

import array
import json
import os
import subprocess
import sys
import tempfile

TOOL = sys.argv[1]
BIN = os.path.dirname(os.path.realpath(TOOL))
VAD = os.path.join(BIN, "resources", "silero_vad.onnx")
RATE = 16000
# whisper.cpp's threads spin while they wait for each other; on one CPU the
# transcriber runs one thread, and a machine busy with other tests does not
# stall it.
ONE_CPU = ["taskset", "-c", str(min(os.sched_getaffinity(0)))]

failures = []


def run(*args):
    done = subprocess.run([*ONE_CPU, TOOL, *args], capture_output=True, timeout=300)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


def check(name, condition, detail=""):
    if not condition:
        failures.append(f"{name}: {detail}")


def write_floats(path, samples):
    with open(path, "wb") as out:
        array.array("f", samples).tofile(out)


def spoken_sentence(folder):
    """espeak-ng's sentence as 16 kHz mono floats (ffmpeg resamples)."""
    wav = os.path.join(folder, "sentence.wav")
    subprocess.run(["espeak-ng", "-w", wav, "The quick brown fox jumps over the lazy dog."], check=True, timeout=60)
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", wav, "-ac", "1", "-ar", str(RATE), "-f", "f32le", "-"],
                         check=True, capture_output=True, timeout=60).stdout
    return array.array("f", raw)


with tempfile.TemporaryDirectory(prefix="quorel-transcribe-test-") as folder:
    model = os.path.join(folder, "tiny.bin")
    check("gen-model", run("gen-model", model, "--seed", "7")[0] == 0)
    again = os.path.join(folder, "again.bin")
    other = os.path.join(folder, "other.bin")
    run("gen-model", again, "--seed", "7")
    run("gen-model", other)
    with open(model, "rb") as a, open(again, "rb") as b, open(other, "rb") as c:
        first, second, third = a.read(), b.read(), c.read()
    check("same seed, same model", first == second)
    check("another seed, another model", first != third and len(first) == len(third))
    check("usage", run("gen-model")[0] == 2 and run("--whisper", model)[0] == 2)

    silence = os.path.join(folder, "silence.f32")
    write_floats(silence, [0.0] * (2 * RATE))
    status, out, _ = run("--whisper", model, "--vad", VAD, "--in", silence)
    check("silence", (status, out) == (1, "error Input sample buffer was empty.\n"), (status, out))

    junk = os.path.join(folder, "junk.bin")
    with open(junk, "w") as f:
        f.write("not a model")
    status, out, _ = run("--whisper", junk, "--vad", VAD, "--in", silence)
    check("no model", (status, out) == (1, "error Failed to create a new whisper context.\n"), (status, out))

    sentence = spoken_sentence(folder)
    signal = array.array("f", [0.0] * RATE) + sentence + array.array("f", [0.0] * RATE)
    duration = len(signal) / RATE
    speech = os.path.join(folder, "speech.f32")
    write_floats(speech, signal)

    status, out, _ = run("--whisper", model, "--vad", VAD, "--in", speech, "--abort")
    check("abort", (status, out) == (1, "error Transcription aborted\n"), (status, out))

    status, out, err = run("--whisper", model, "--vad", VAD, "--in", speech)
    lines = out.splitlines()
    check("transcription", status == 0 and lines and lines[-1].startswith("result "), (status, out, err[-2000:]))
    progress = [float(line.split()[1]) for line in lines if line.startswith("progress ")]
    check("progress from 0", progress[:1] == [0.0], progress)
    check("progress within 0..1", all(0.0 <= p <= 1.0 for p in progress), progress)
    check("one line each", len(progress) + 1 == len(lines), lines)
    if lines and lines[-1].startswith("result "):
        segments = json.loads(lines[-1][len("result "):])
        tokens = [token for segment in segments for token in segment["tokens"]]
        check("words recognised", tokens, segments)
        for segment in segments:
            check("segment keys", list(segment) == ["text", "tokens"], segment)
            check("no leading blank", not segment["text"].startswith(" "), segment["text"])
        for token in tokens:
            check("token keys", list(token) == ["text", "start", "end"], token)
            check("trimmed word", token["text"] == token["text"].strip() and token["text"], token)
            check("within the media", 0.0 <= token["start"] <= duration and 0.0 <= token["end"] <= duration,
                  (token, duration))
    check("whisper.cpp's loading lines in the log", "whisper_model_load: loading model" in err, err[:2000])

    status, out, _ = run("--whisper", model, "--vad", VAD, "--in", speech, "--abort-after-progress")
    lines = out.splitlines()
    check("abort after progress",
          status == 1 and lines[-1:] == ["error Generic whisper error. Varies depending on the function. Error code: -6"],
          (status, out))
    check("a report came first", lines[:1] == ["progress 0.0"], lines)

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("quorel-transcribe: all checks passed")
