"""vamp-simple-host (Debian's vamp-examples) on patchbay.so: both plug-ins
listed with their outputs and parameters, their features on test files
equal to what `patchbay onsets` and `patchbay peaks` print, and the RDF
description (read by raptor2-utils' rapper) naming the same plug-ins,
parameters and outputs.

usage: simple_host.py BUILD_DIR WORK_DIR"""
import math
import os
import shutil
import struct
import subprocess
import sys
import wave

build, work = sys.argv[1], sys.argv[2]
bin_dir = os.path.join(build, "bin")
os.makedirs(work, exist_ok=True)
env = dict(os.environ, VAMP_PATH=os.path.join(build, "vamp"))
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAILED:", what)


def g6(text):
    """A single-precision value as vamp-simple-host prints it (six digits)."""
    return "%.6g" % struct.unpack("f", struct.pack("f", float(text)))[0]


def run(args, **kw):
    r = subprocess.run(args, capture_output=True, text=True, env=env, **kw)
    if r.returncode != 0:
        sys.exit(f"{' '.join(args)}: status {r.returncode}\n{r.stderr}")
    return r.stdout


host = shutil.which("vamp-simple-host")
if not host:
    sys.exit("vamp-simple-host is missing: run sudo apt-get install -y vamp-examples")

listing = run([host, "--list"])
for text in ['"onsets" [patchbay]', '"peaks" [patchbay]']:
    check(text in listing, f"--list shows {text}")
full = run([host, "--list-full"])
for text in ['Output 1: "Onsets"\n - Identifier:         onsets\n',
             'Output 2: "Onset spectra"\n - Identifier:         spectra\n',
             'Output 3: "Growth"\n - Identifier:         detection\n',
             'Output 1: "Peaks"\n - Identifier:         peaks\n']:
    check(text in full, f"--list-full shows {text!r}")
for ident in ["window_ms", "hop_ms", "low_hz", "high_hz", "halftones", "overlap",
              "min_bandwidth_hz", "thresh_lo", "thresh_hi", "mask_hold_ms", "mask_halflife_ms",
              "attack_frames", "min_velocity", "channels", "search_ms", "pre_ms", "post_ms",
              "rise_db", "floor_db", "floor_s", "floor_quantile", "merge_ms", "time_offset_ms",
              "raw", "plugin_defaults", "block", "compensate", "max", "errthresh"]:
    check(f"Identifier:         {ident}\n" in full, f"--list-full shows parameter {ident}")

# The RDF: valid Turtle, every parameter and output the host lists.
rapper = shutil.which("rapper")
if not rapper:
    sys.exit("rapper is missing: run sudo apt-get install -y raptor2-utils")
triples = run([rapper, "-q", "-i", "turtle", "-o", "ntriples",
               os.path.join(build, "vamp", "patchbay.n3")])
ident = "<http://purl.org/ontology/vamp/identifier>"
rdf_ids = {line.split(ident)[1].strip(' .\n').strip('"') for line in triples.splitlines() if ident in line}
listed = {line.split("Identifier:")[1].strip().split(":")[-1]
          for line in full.splitlines() if "Identifier:" in line}
check(listed <= rdf_ids and {"patchbay", "onsets", "peaks"} <= rdf_ids,
      f"the RDF lacks {sorted(listed - rdf_ids)}")

# Onsets: the frame of each onset within one sample, template and the
# values to the six digits vamp-simple-host prints.
groove = os.path.join(work, "groove.wav")
run([os.path.join(bin_dir, "pb-drumkit"), "--train", "0", "--bars", "4", "--seed", "5", groove])
vamp_rows = [l.split() for l in run([host, "-s", "patchbay:onsets", groove]).splitlines() if ":" in l]
cmd_rows = run([os.path.join(bin_dir, "patchbay"), "onsets", "-q", "--format", "csv", groove]).splitlines()[1:]
check(len(vamp_rows) == len(cmd_rows) and len(cmd_rows) > 10,
      f"onsets: {len(vamp_rows)} from the plug-in, {len(cmd_rows)} from the command")
for v, c in zip(vamp_rows, cmd_rows):
    _, t, templ, vel, temp = c.split(",")
    frame = int(v[0].rstrip(":"))
    check(abs(frame - float(t) * 44100) <= 1, f"onset at {t} s: frame {frame}")
    check(v[3] == templ, f"onset at {t} s: template {v[3]}, command {templ}")
    check(v[1] == g6(vel) and v[2] == g6(temp),
          f"onset at {t} s: {v[1]} {v[2]}, command {vel} {temp}")

# Peaks: a glide and a steady tone, frames of the default 2048 samples.
tone = os.path.join(work, "tone.wav")
with wave.open(tone, "wb") as w:
    w.setnchannels(1)
    w.setsampwidth(2)
    w.setframerate(44100)
    w.writeframes(b"".join(
        int(32767 * (0.4 * math.sin(2 * math.pi * (300 * t + 150 * t * t)) +
                     0.2 * math.sin(2 * math.pi * 2500 * t))).to_bytes(2, "little", signed=True)
        for t in (i / 44100 for i in range(44100))))
vamp_rows = [l.split() for l in run([host, "-s", "patchbay:peaks", tone]).splitlines() if ":" in l]
cmd_rows = [l.split(",") for l in run([os.path.join(bin_dir, "patchbay"), "peaks", "--format", "csv",
                                       tone]).splitlines()[1:]]
check(len(cmd_rows) > 20 and len(vamp_rows) >= len(cmd_rows),
      f"peaks: {len(vamp_rows)} from the plug-in, {len(cmd_rows)} from the command")
for v, c in zip(vamp_rows, cmd_rows):
    frame = int(v[0].rstrip(":"))
    check(abs(frame - float(c[0]) * 44100) < 0.5 and v[3] == c[1], f"peak {c[1]} at {c[0]} s")
    check(v[1] == g6(c[2]) and v[2] == g6(c[3]),
          f"peak {c[1]} at {c[0]} s: {v[1]} {v[2]}, command {c[2]} {c[3]}")

if failures:
    sys.exit(f"{len(failures)} checks failed")
print("vamp-simple-host: both plug-ins listed; onsets and peaks equal the command")
