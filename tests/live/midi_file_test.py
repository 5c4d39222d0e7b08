#!/usr/bin/python3
"""`patchbay onsets --format midi` read back with Debian's python3-mido: one
note per attack of the csv output of the same run, with the note map, the
velocity curve, the channel and the note length asked for, times within
1 ms; a retriggered note ends where it starts again.

  midi_file_test.py BUILD_DIR"""
import os, shutil, subprocess, sys, tempfile

try:
    import mido
except ImportError:
    sys.exit("python3-mido is missing: run apt-get install -y python3-mido")

bindir = os.path.join(sys.argv[1], "bin")
tmp = tempfile.mkdtemp(prefix="pb-midi-", dir=os.environ.get("PB_TEST_TMP"))

def run(args, status=0):
    r = subprocess.run(args, capture_output=True, text=True)
    if r.returncode != status:
        sys.exit("%s: exit %d, expected %d:\n%s" % (" ".join(args), r.returncode, status, r.stderr))
    return r

def notes_of(path):
    """(time s, channel, note, velocity, length s) of every note, in order."""
    f = mido.MidiFile(path)
    assert f.type == 0 and f.ticks_per_beat == 960, (f.type, f.ticks_per_beat)
    t, sounding, out = 0.0, {}, []
    for m in f:  # times in seconds, at the file's tempo
        t += m.time
        if m.type == "note_on" and m.velocity > 0:
            assert m.note not in sounding, "note %d started twice at %.4f" % (m.note, t)
            sounding[m.note] = len(out)
            out.append([t, m.channel + 1, m.note, m.velocity, None])
        elif m.type in ("note_off", "note_on"):
            k = sounding.pop(m.note)
            out[k][4] = t - out[k][0]
        elif m.type == "set_tempo":
            assert m.tempo == 500000
    assert not sounding, "notes never ended"
    return out

try:
    train, groove, kit = (os.path.join(tmp, n) for n in ("train.wav", "groove.wav", "kit.txt"))
    run([bindir + "/pb-drumkit", "--train", "4", "--bars", "0", train])
    run([bindir + "/pb-drumkit", "--train", "0", "--bars", "8", "--seed", "2", groove])
    run([bindir + "/patchbay", "onsets", "-q", "--learn", "4", "--save-templates", kit, train])
    csv = run([bindir + "/patchbay", "onsets", "--templates", kit, "--format", "csv", groove]).stdout
    reports = [(float(l.split(",")[1]), int(l.split(",")[2]), float(l.split(",")[3]))
               for l in csv.splitlines()[1:]]
    assert len(reports) > 50

    cases = [  # options, note of each template, velocity of a report velocity, channel, length s
        ([], lambda t: [36, 38, 42][t], lambda v: max(1, min(127, round(v))), 10, 0.1),
        (["--notes", "60,61", "--velocity-curve", "fixed:90", "--channel", "1",
          "--note-length", "30"], lambda t: [60, 61, 61][t], lambda v: 90, 1, 0.03),
        (["--velocity-curve", "sqrt:200", "--note-length", "1000"], lambda t: [36, 38, 42][t],
         lambda v: max(1, min(127, round(127 * min(v / 200, 1) ** 0.5))), 10, 1.0),
    ]
    for k, (opts, note, vel, channel, length) in enumerate(cases):
        mid = os.path.join(tmp, "case%d.mid" % k)
        run([bindir + "/patchbay", "onsets", "--templates", kit, "--format", "midi",
             "--output", mid] + opts + [groove])
        got = notes_of(mid)
        assert len(got) == len(reports), (opts, len(got), len(reports))
        next_start = {}
        for i in reversed(range(len(got))):
            t, ch, n, v, ln = got[i]
            rt, templ, rv = reports[i]
            assert abs(t - rt) <= 0.001, (opts, i, t, rt)
            assert (ch, n, v) == (channel, note(templ), vel(rv)), (opts, i, (ch, n, v))
            want = min(length, next_start.get(n, 1e9) - t)
            assert abs(ln - want) <= 0.001, (opts, i, ln, want)
            next_start[n] = t

    # --output-dir: one NAME.mid per input, each the file --output writes.
    outdir = os.path.join(tmp, "out")
    run([bindir + "/patchbay", "onsets", "--templates", kit, "--format", "midi", "--output-dir",
         outdir, groove, train])
    assert notes_of(os.path.join(outdir, "groove.mid")) == notes_of(os.path.join(tmp, "case0.mid"))
    assert len(notes_of(os.path.join(outdir, "train.mid"))) >= 12

    # Errors name the problem and write nothing.
    bad = os.path.join(tmp, "bad.mid")
    for opts in (["--format", "midi"], ["--output", bad], ["--format", "midi", "--output", bad,
                 "--notes", "36,128"], ["--format", "midi", "--output", bad, "--channel", "17"],
                 ["--format", "midi", "--output", bad, "--velocity-curve", "cubic"],
                 ["--format", "midi", "--output", bad, "--output-dir", tmp]):
        r = run([bindir + "/patchbay", "onsets"] + opts + [groove], status=2)
        assert r.stderr.startswith("patchbay onsets: "), r.stderr
        assert not os.path.exists(bad)
    # A file that cannot be written is found before the analysis, as for --plot.
    r = run([bindir + "/patchbay", "onsets", "--format", "midi", "--output",
             os.path.join(tmp, "no", "such", "dir.mid"), groove], status=2)
    assert "dir.mid: " in r.stderr, r.stderr
    print("ok: %d notes in each of %d files" % (len(reports), len(cases)))
finally:
    shutil.rmtree(tmp, ignore_errors=True)
