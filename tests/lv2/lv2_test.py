#!/usr/bin/python3
"""The LV2 plug-in: lv2ls lists it, lv2info shows its ports, and two
instances run at once in one host process (pb-lv2-host, on lilv), each with
the template file set by patch:Set, give the notes and velocities of
`patchbay onsets --format midi` on the same recording, in the same
order.
A note of the plug-in goes out at the attack's time (as in the file) or,
when that has passed, at the start of the run() that found it: so it is
never earlier than the file's (beyond the file's 0.5 ms ticks), and later
by at most the time the pipeline takes to know it (about 20 ms) plus one
block plus the longest run() (23 ms).

  lv2_test.py BUILD_DIR"""
import os, shutil, subprocess, sys, tempfile

for tool, pkg in (("lv2ls", "lilv-utils"), ("lv2info", "lilv-utils")):
    if not shutil.which(tool):
        sys.exit("%s is missing: run apt-get install -y %s" % (tool, pkg))
try:
    import mido
except ImportError:
    sys.exit("python3-mido is missing: run apt-get install -y python3-mido")

build = os.path.abspath(sys.argv[1])
bindir = os.path.join(build, "bin")
lv2dir = os.path.join(build, "lib", "lv2")
uri = "urn:patchbay:lv2:dudi"
env = dict(os.environ, LV2_PATH=lv2dir)
tmp = tempfile.mkdtemp(prefix="pb-lv2-", dir=os.environ.get("PB_TEST_TMP"))

def run(args):
    r = subprocess.run(args, capture_output=True, text=True, env=env)
    if r.returncode != 0:
        sys.exit("%s failed (%d):\n%s" % (" ".join(args), r.returncode, r.stderr))
    return r.stdout

try:
    assert uri in run(["lv2ls"]).split(), "lv2ls does not list " + uri
    info = run(["lv2info", uri])
    symbols = ["in", "midi_out", "control", "thresh_lo", "thresh_hi", "mask_hold",
               "mask_halflife", "minvel", "channel", "note_length", "velocity_curve",
               "velocity_max"] + ["note_%d" % i for i in range(9)]
    for s in symbols:
        assert "Symbol:      %s\n" % s in info, "lv2info shows no port " + s
    assert "worker#interface" in info and "state#interface" in info, info

    train, groove, kit, mid = (os.path.join(tmp, n) for n in
                               ("train.wav", "groove.wav", "kit.txt", "groove.mid"))
    run([bindir + "/pb-drumkit", "--train", "4", "--bars", "0", train])
    run([bindir + "/pb-drumkit", "--train", "0", "--bars", "8", "--seed", "2", groove])
    run([bindir + "/patchbay", "onsets", "-q", "--learn", "4", "--save-templates", kit, train])
    run([bindir + "/patchbay", "onsets", "--templates", kit, "--format", "midi", "--output", mid,
         groove])
    want, t = [], 0.0
    for m in mido.MidiFile(mid):
        t += m.time
        if m.type == "note_on" and m.velocity > 0:
            want.append((t, m.note, m.velocity, m.channel + 1))
    assert len(want) > 50 and len({n for _, n, _, _ in want}) == 3, want

    out = run([bindir + "/pb-lv2-host", os.path.join(lv2dir, "patchbay-dudi.lv2"), uri, groove, kit])
    rate = int(out.splitlines()[-1].split()[1])
    got = {0: [], 1: []}
    for line in out.splitlines()[:-1]:
        i, frame, note, vel, ch = map(int, line.split())
        got[i].append((frame / rate, note, vel, ch))
    for i in (0, 1):
        assert [g[1:] for g in got[i]] == [w[1:] for w in want], \
            "instance %d: notes %s, file %s" % (i, [g[1:] for g in got[i]][:8], [w[1:] for w in want][:8])
        for (tg, *_), (tw, *_) in zip(got[i], want):
            assert -0.0006 <= tg - tw <= 0.050, (i, tg, tw)
    print("ok: %d notes from each of two instances, as in the MIDI file" % len(want))
finally:
    shutil.rmtree(tmp, ignore_errors=True)
