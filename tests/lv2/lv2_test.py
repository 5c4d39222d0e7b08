#!/usr/bin/python3
"""The LV2 plug-in: lv2ls lists it, lv2info shows its ports, and at 44.1,
48 and 16 kHz two instances run at once in one host process (pb-lv2-host,
on lilv) and give the notes and velocities of `patchbay onsets --format
midi` on the same recording, in the same order: instance 0 with the
template file set by patch:Set before it starts, instance 1 with it set
halfway through (its notes before that are those of the file without
templates: detection goes on undisturbed).  At 44.1 kHz a third instance,
restored by lilv from the state saved from instance 0 (the template file
linked beside it, its path relative), gives the notes of the file too.
A note of the plug-in goes out at the attack's time (as in the file) or,
when that has passed, at the start of the run() that found it: so it is
never earlier than the file's beyond the file's 0.5 ms ticks and one of
the second stage's 0.7 ms frames (the pipeline starts hearing when the
template file is set, so its frames fall on other samples), and later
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

    def midi_notes(path):
        notes, t = [], 0.0
        for m in mido.MidiFile(path):
            t += m.time
            if m.type == "note_on" and m.velocity > 0:
                notes.append((t, m.note, m.velocity, m.channel + 1))
        return notes

    for rate in (44100, 48000, 16000):
        d = os.path.join(tmp, str(rate))
        os.mkdir(d)
        train, groove, kit, mid, plain = (os.path.join(d, n) for n in
                                          ("train.wav", "groove.wav", "kit.txt", "groove.mid",
                                           "plain.mid"))
        state = os.path.join(d, "state") if rate == 44100 else None
        sr = ["--sr", str(rate)]
        run([bindir + "/pb-drumkit"] + sr + ["--train", "4", "--bars", "0", train])
        run([bindir + "/pb-drumkit"] + sr + ["--train", "0", "--bars", "8", "--seed", "2", groove])
        # The plug-in starts from listen's settings, as onsets --live.
        run([bindir + "/patchbay", "onsets", "--live", "-q", "--learn", "4", "--save-templates", kit,
             train])
        run([bindir + "/patchbay", "onsets", "--live", "--templates", kit, "--format", "midi", "--output",
             mid, groove])
        run([bindir + "/patchbay", "onsets", "--live", "--format", "midi", "--output", plain, groove])
        want, untaught = midi_notes(mid), midi_notes(plain)
        assert len(want) > 50 and len({n for _, n, _, _ in want}) == 3, (rate, want)
        assert [w[:1] + w[2:] for w in want] == [u[:1] + u[2:] for u in untaught], \
            "%d Hz: the onsets depend on the templates" % rate

        if state:
            os.mkdir(state)
        out = run([bindir + "/pb-lv2-host", os.path.join(lv2dir, "patchbay-dudi.lv2"), uri, groove,
                   kit] + ([state] if state else [])).splitlines()
        assert int(out[-1].split()[1]) == rate, out[-1]
        set_at = int(out[-2].split()[2]) / rate
        got = {0: [], 1: [], 2: []}
        for line in out[:-2]:
            i, frame, note, vel, ch = map(int, line.split())
            got[i].append((frame / rate, note, vel, ch))
        # Instance 1 had no templates for the notes it sent before set_at.
        assert len(got[1]) == len(want), (rate, len(got[1]), len(want))
        late = [w if g[0] >= set_at else u for g, w, u in zip(got[1], want, untaught)]
        for i, expected in ((0, want), (1, late)) + (((2, want),) if state else ()):
            assert [g[1:] for g in got[i]] == [w[1:] for w in expected], \
                "%d Hz, instance %d: notes %s, file %s" % (
                    rate, i, [g[1:] for g in got[i]][:8], [w[1:] for w in expected][:8])
            for (tg, *_), (tw, *_) in zip(got[i], expected):
                assert -0.0014 <= tg - tw <= 0.050, (rate, i, tg, tw)
        assert any(w != u for w, u in zip(late, want)) and any(w == u for w, u in zip(late, want)) \
            and 0 < set_at < want[-1][0], (rate, set_at)
        if state:
            saved = open(os.path.join(state, "state.ttl")).read()
            assert "<urn:patchbay:lv2:dudi#templates> <kit.txt>" in saved, saved
        print("ok, %d Hz: %d notes from each of %d instances, as in the MIDI file"
              % (rate, len(want), 3 if state else 2))
finally:
    shutil.rmtree(tmp, ignore_errors=True)
