"""The DeepFilterNet commands of the developer tool quorel-nc: band widths,
the transform's round trip and the model archive.

    dfn_tool_test.py <quorel-nc binary>
"""

import array
import io
import math
import os
import subprocess
import sys
import tarfile
import tempfile

TOOL = sys.argv[1]
failures = []


def run(*args):
    done = subprocess.run([TOOL, *args], capture_output=True, timeout=120)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


def check(name, condition, detail=""):
    if not condition:
        failures.append(f"{name}: {detail}")


def write_archive(path, members, mode="w:gz"):
    """members: (name, bytes) pairs; bytes None makes a folder entry."""
    with tarfile.open(path, mode) as archive:
        for name, content in members:
            info = tarfile.TarInfo(name)
            if content is None:
                info.type = tarfile.DIRTYPE
                archive.addfile(info)
            else:
                info.size = len(content)
                archive.addfile(info, io.BytesIO(content))


CONFIG = b"[df]\nsr = 48000\nhop_size = 480\n[deepfilternet]\nconv_ch = 64\n[train]\nmodel = \"deepfilternet3\"\n"

# The model's band layout, and refusals.
status, out, _ = run("erb-widths", "48000", "960", "32", "2")
check("model widths", (status, out) == (0, "2 " * 13 + "5 5 7 7 8 10 12 13 15 18 20 24 28 31 37 42 50 56 67\n"), out)
check("one band refused", run("erb-widths", "48000", "960", "1", "2")[:2] ==
      (1, "error DeepFilterNet config needs at least 2 ERB bands and 2 deep-filter bins\n"))
check("too wide refused", run("erb-widths", "48000", "960", "32", "16")[:2] ==
      (1, "error DeepFilterNet ERB bands do not fit the spectrum\n"))
check("erb-widths usage", run("erb-widths", "48000", "960", "32")[0] == 2)

with tempfile.TemporaryDirectory(prefix="quorel-nc-dfn-test-") as folder:
    # A sine comes back one hop late, after a hop of zeros.
    sine_path = os.path.join(folder, "sine.f32")
    out_path = os.path.join(folder, "out.f32")
    sine = [0.5 * math.sin(2 * math.pi * 440 * i / 48000) for i in range(480 * 10)]
    with open(sine_path, "wb") as f:
        array.array("f", sine).tofile(f)
    status, out, _ = run("stft", "--fft", "960", "--hop", "480", "--in", sine_path, "--out", out_path)
    check("stft runs", (status, out) == (0, ""), out)
    result = array.array("f")
    with open(out_path, "rb") as f:
        result.frombytes(f.read())
    check("stft length", len(result) == len(sine), len(result))
    check("first hop silent", max(abs(v) for v in result[:480]) < 1e-6, max(abs(v) for v in result[:480]))
    error = max(abs(result[i] - sine[i - 480]) for i in range(480, len(sine)))
    check("sine back one hop late", error < 1e-5, error)
    check("long hop refused", run("stft", "--fft", "960", "--hop", "600", "--in", sine_path, "--out", out_path)[:2] ==
          (1, "error assertion failed: hop_size * 2 <= fft_size\n"))
    check("stft usage", run("stft", "--fft", "960", "--in", sine_path)[0] == 2)

    def archive_run(name, members, mode="w:gz"):
        path = os.path.join(folder, name)
        write_archive(path, members, mode)
        return run("dfn-archive", path)

    # Members under a folder; the folder entry draws the one warning.
    status, out, err = archive_run("folder.tar.gz", [
        ("model", None), ("model/enc.onnx", b"E" * 10), ("model/erb_dec.onnx", b"R" * 20),
        ("model/df_dec.onnx", b"D" * 30), ("model/config.ini", CONFIG), ("model/version.txt", b"DeepFilterNet3\n")])
    check("folder archive", status == 0 and out == "enc 10\nerb_dec 20\ndf_dec 30\n"
          "config df.sr 48000\nconfig df.hop_size 480\nconfig deepfilternet.conv_ch 64\n"
          "config train.model deepfilternet3\n", out)
    check("folder warning", err.count("Found non-matching item in model tar file: ") == 1 and
          'Found non-matching item in model tar file: "model/"' in err, err)
    check("model id logged", "Loading model with id: DeepFilterNet3" in err, err)

    status, out, err = archive_run("notes.tar.gz", [("notes.txt", b"hi"), ("enc.onnx", b"1"), ("enc.onnx", b"22"),
                                                    ("config.ini", b"[df]\nsr = 1\n"),
                                                    ("config.ini", b"[df]\nsr = 2\n")])
    check("notes skipped, encoders joined, later config", (status, out) ==
          (0, "enc 3\nerb_dec 0\ndf_dec 0\nconfig df.sr 2\n"), out)
    check("notes warning", 'Found non-matching item in model tar file: "notes.txt"' in err, err)
    check("no id without version", "Loading model with id" not in err, err)

    broken = "error Could not open model tar entry.\n"
    check("plain tar", archive_run("plain.tar", [("enc.onnx", b"1")], "w")[:2] == (1, broken))
    empty = os.path.join(folder, "empty.tar.gz")
    open(empty, "wb").close()
    check("empty file", run("dfn-archive", empty)[:2] == (1, broken))
    check("bad UTF-8 config", archive_run("utf8.tar.gz", [("config.ini", b"[df]\nsr = \xff\n")])[:2] ==
          (1, "error Could not load config from tar file.\n"))
    status, out, _ = archive_run("nodf.tar.gz", [("enc.onnx", b"1"), ("erb_dec.onnx", b"2"), ("config.ini", CONFIG)])
    check("missing df_dec reads", status == 0 and out.startswith("enc 1\nerb_dec 1\ndf_dec 0\n"), out)
    status, out, _ = run("dfn-archive", os.path.join(folder, "missing.tar.gz"))
    check("missing file", status == 1 and out.startswith("error ") and "missing.tar.gz" in out, out)

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("quorel-nc deepfilternet: all checks passed")
