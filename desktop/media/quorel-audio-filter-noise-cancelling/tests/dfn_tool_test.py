"""The DeepFilterNet commands of the developer tool quorel-nc: band widths,
the transform's round trip, the model archive and the enhancer's set-up.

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

    status, out, err = archive_run("notes.tar.gz", [("notes.txt", b"hi"), ("enc.onnx", b"1"),
                                                    ("config.ini", b"[df]\nsr = 1\n"),
                                                    ("config.ini", b"[df]\nsr = 2\n")])
    check("notes skipped, later config", (status, out) == (0, "enc 1\nerb_dec 0\ndf_dec 0\nconfig df.sr 2\n"), out)
    check("two encoders refused", archive_run("twice.tar.gz", [("enc.onnx", b"1"), ("enc.onnx", b"22")])[:2] ==
          (1, "error The model file holds enc.onnx more than once\n"))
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

    # The enhancer's set-up from generated archives.
    def setup(name, archive_options=(), setup_options=()):
        path = os.path.join(folder, name + ".tar.gz")
        status, out, err = run("gen-dfn-archive", path, *archive_options)
        check(name + " archive", (status, out) == (0, ""), out + err)
        status, out, err = run("dfn-setup", path, *setup_options)
        values = {}
        for line in out.splitlines():
            key, _, value = line.rpartition(" ") if line.startswith("input ") else line.partition(" ")
            values[key] = value
        return status, out, err, values

    status, out, err, _ = setup("default")
    check("default set-up", (status, out) == (0, "norm_alpha 0.99\nattenuation_limit none\nlookahead 2\n"
                                               "delay_line 7\nfilter_window 5\nchannel_states 1\n"
                                               "erb_output reduce_mask_div_ch\n"
                                               "input enc.feat_erb 1,1,S,32\ninput enc.feat_spec 1,2,S,96\n"
                                               "input erb_dec.emb 1,S,128\ninput erb_dec.e3 1,16,S,8\n"
                                               "input erb_dec.e2 1,16,S,8\ninput erb_dec.e1 1,16,S,16\n"
                                               "input erb_dec.e0 1,16,S,32\ninput df_dec.emb 1,S,128\n"
                                               "input df_dec.c0 1,16,S,96\n"), out + err)
    check("set-up traced", "Encoder input: \n feat_erb  [1,1,S,32]\n feat_spec [1,2,S,96]" in err and
          "ERB decoder input: \n emb [1,S,128]\n e3  [1,16,S,8]" in err and
          "Running with model type deepfilternet3 lookahead 2" in err, err)

    for tau, alpha in (("0.5", "0.98"), ("30", "0.9997")):
        check("norm_tau " + tau, setup("tau", ("--norm_tau", tau))[3].get("norm_alpha") == alpha)
    check("norm_alpha wins", setup("alpha", ("--norm_alpha", "0.5", "--norm_tau", "30"))[3].get("norm_alpha") == "0.5")

    small = ("--nb_df", "12", "--conv_ch", "4")
    path = os.path.join(folder, "small.tar.gz")
    run("gen-dfn-archive", path, *small)
    for limit, expected in (("100", None), ("-100", None), ("6", 0.501), ("99.9", 1.0e-5), ("0.005", 1.0)):
        status, out, err = run("dfn-setup", path, "--atten-lim", limit)
        value = dict(line.split(" ", 1) for line in out.splitlines()).get("attenuation_limit")
        if expected is None:
            check("no limit at " + limit, value == "none", out)
        else:
            check("limit at " + limit, value is not None and abs(float(value) - expected) < expected * 0.02, out)
        strong = "Attenuation limit too strong. No noise reduction will be performed" in err
        check("warning at " + limit, strong == (limit == "0.005"), err)
    check("limit logged", "Running with an attenuation limit of 6 dB" in run("dfn-setup", path, "--atten-lim", "6")[2])

    values = setup("lookahead", small + ("--conv_lookahead", "0", "--df_lookahead", "3", "--df_order", "4"))[3]
    check("lookahead 0/3 order 4", [values.get(k) for k in ("lookahead", "delay_line", "filter_window")] ==
          ["3", "4", "4"], values)
    status, out, _, _ = setup("short order", small + ("--conv_lookahead", "0", "--df_lookahead", "3", "--df_order", "2"))
    check("order 2 under lookahead 3", (status, out) == (1, "error Invalid df.df_order = 2 in config.ini: it must be "
                                                           "greater than the look-ahead max(conv_lookahead, "
                                                           "df_lookahead) = 3\n"), out)

    for model, error in (("deepfilternet2", "DeepFilterNet2 models are deprecated. Please use version v0.3.1 for "
                                            "these models."),
                         ("deepfilternet", "Unsupported model type deepfilternet")):
        status, out, _, _ = setup(model, small + ("--model", model))
        check("model " + model, (status, out) == (1, "error " + error + "\n"), out)

    values = setup("erb30", ("--nb_erb", "30", "--nb_df", "12"))[3]
    check("nb_erb 30 shapes", [values.get("input erb_dec." + n) for n in ("emb", "e3", "e2", "e1")] ==
          ["1,S,120", "1,16,S,7", "1,16,S,7", "1,16,S,15"], values)

    status, out, _ = run("dfn-setup", path, "--channels", "2", "--mask-reduction", "max")
    values = dict(line.rsplit(" ", 1) for line in out.splitlines())
    check("two channels", status == 0 and values.get("channel_states") == "2" and
          values.get("input enc.feat_erb") == "2,1,S,32" and values.get("erb_output") == "reduce_mask_max", out)
    status, out, _ = run("dfn-setup", path, "--mask-reduction", "none")
    check("no reduction", status == 0 and "erb_output m\n" in out, out)

    status, out, _ = run("dfn-setup", os.path.join(folder, "missing.tar.gz"))
    check("set-up of a missing file", status == 1 and out.startswith("error ") and "missing.tar.gz" in out, out)
    status, out, _ = run("dfn-setup", os.path.join(folder, "plain.tar"))
    check("set-up of a broken archive", (status, out) == (1, broken), out)
    check("dfn-setup usage", run("dfn-setup", path, "--channels")[0] == 2)
    check("gen-dfn-archive usage", run("gen-dfn-archive", path, "--colour", "red")[0] == 2)

    # The DeepFilterNet stage of the node through `filter`.
    def samples_of(path):
        values = array.array("f")
        with open(path, "rb") as f:
            values.frombytes(f.read())
        return values.tolist()

    def run_stage(archive, samples, *options):
        source = os.path.join(folder, "noise.f32")
        target = os.path.join(folder, "enhanced.f32")
        with open(source, "wb") as f:
            array.array("f", samples).tofile(f)
        status, out, err = run("filter", "--in", source, "--out", target, "--dfn", archive, *options)
        return status, out.splitlines(), err, samples_of(target) if os.path.exists(target) else []

    def archive(name, *options):
        path = os.path.join(folder, name + ".tar.gz")
        status, out, err = run("gen-dfn-archive", path, "--nb_df", "12", "--conv_ch", "4", *options)
        check(name + " archive", status == 0, out + err)
        return path

    rng = __import__("random").Random(5)
    noise = array.array("f", [rng.uniform(-0.3, 0.3) for _ in range(480 * 12)]).tolist()
    hops = ["read %d 480" % (480 * i) for i in range(12)] + ["end"]

    def delayed_error(out, delay=1440):
        return max(abs(out[i] - noise[i - delay]) for i in range(delay, len(noise)))

    loud = archive("loud")
    for stage in (("--stage", "quality"), ("--stage", "auto", "--default", "quality")):
        status, lines, err, out = run_stage(loud, noise, *stage)
        check(f"{stage} hops", status == 0 and lines == hops, lines)
        check(f"{stage} delays by 1440", len(out) == len(noise) and delayed_error(out) < 1e-4, delayed_error(out))
        loaded = f"Loading DeepFilterNet model from {loud}\n" in err
        check(f"{stage} loads the model, without a warning", loaded and "[ERROR]" not in err and "[WARN" not in err, err)
    status, lines, _, half = run_stage(loud, noise, "--stage", "quality", "--strength", "0.5")
    status, lines, _, full = run_stage(loud, noise, "--stage", "quality", "--strength", "1")
    dry = [0.0] * 480 + noise[:-480]
    mix_error = max(abs(h - (f * 0.5 + d * 0.5)) for h, f, d in zip(half, full, dry))
    check("strength 0.5 mixes the hop before", status == 0 and mix_error < 1e-6, mix_error)

    status, lines, _, out = run_stage(archive("quiet", "--lsnr", "-15"), noise, "--stage", "quality")
    check("zero mask silences", status == 0 and max(abs(v) for v in out) < 1e-6, max(abs(v) for v in out))
    status, lines, _, out = run_stage(archive("stage1", "--lsnr", "25", "--mask", "1"), noise, "--stage", "quality")
    check("mask of ones delays by 1440", status == 0 and delayed_error(out) < 1e-4, delayed_error(out))

    clipped = list(noise)
    clipped[700] = 1.0
    status, lines, err, _ = run_stage(loud, clipped, "--stage", "quality")
    check("clipping logged", status == 0 and lines == hops and "Possible clipping detected (1.000)." in err, err)
    status, lines, _, _ = run_stage(loud, noise[:200], "--stage", "quality")
    check("short source", (status, lines) == (0, ["read 0 200", "end"]), lines)

    status, lines, _, _ = run_stage(os.path.join(folder, "missing.tar.gz"), noise, "--stage", "quality")
    check("missing archive", status == 1 and lines == [f'error Noise cancelling "Quality" needs the model '
                                                       f'missing.tar.gz in {folder}, which is not installed; choose '
                                                       f'"Speed"'], lines)
    status, lines, _, _ = run_stage(empty, noise, "--stage", "quality")
    check("empty archive", (status, lines) == (1, [f'error "{empty}": Could not open model tar entry.']), lines)
    hop240 = archive("hop240", "--hop_size", "240")
    status, lines, _, _ = run_stage(hop240, noise, "--stage", "quality")
    check("240-sample hops refused", (status, lines) == (1, [f'error "{hop240}": DeepFilterNet model must use '
                                                             f'480-sample hops at 48 kHz']), lines)
    # An order no longer than the look-ahead would read outside the delay line on the first hop.
    status, lines, _, _ = run_stage(archive("order", "--nb_erb", "8", "--nb_df", "4", "--df_lookahead", "5"), noise,
                                    "--stage", "quality")
    check("order within the look-ahead refused", status == 1 and len(lines) == 1 and
          lines[0].endswith(": Invalid df.df_order = 5 in config.ini: it must be greater than the look-ahead "
                            "max(conv_lookahead, df_lookahead) = 5"), lines)

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("quorel-nc deepfilternet: all checks passed")
