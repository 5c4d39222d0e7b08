#!/usr/bin/python3
"""patchbay listen on a real JACK server (dummy driver): a generated drum
recording is played into its input by pb-jack-probe, which records the
MIDI output.

What listen heard is known exactly: it records it (--record), and the
test runs `patchbay onsets` on that recording.  Where the file starts in
listen's stream changes from run to run, and with it the samples the
detector's frames fall on (its hop at 48 kHz is 139 samples, the period
64), so a borderline hit may be heard otherwise from one run to the next;
it is heard the same by both.  So:
- listen's onsets are those of `onsets` on its recording: times to half a
  sample, templates, velocities, temperatures and spectra to the bit;
- the recording is silence, then what the probe played, cycle after cycle
  to the bit; only within two periods of a cycle in which the server gave
  up waiting for a client (the player or the probe's recorder, which runs
  after listen, missed it or ran twice) may a period be another cycle's or
  anything else (heard.py);
- every onset gives one note of its template, never before the onset, and
  every note-on gets its note-off; a note or note-off listen sent in a
  cycle the probe's recorder missed is lost, which is excused there only;
- every hit of the recording gets a note of its instrument no earlier than
  `onsets` puts it and no later than the pipeline can know it, within one
  analysis window plus one period either way: with --raw, when the detector
  reports it (what `onsets --raw --latency off` prints); with the second
  stage, when peak_by_ms (3 ms) of audio and a little more have come after
  that, or spectra_ms (15 ms) after the onset, whichever is later.  Hits
  that `onsets` itself misses or names otherwise on that audio are
  excused, up to one in 25 (its accuracy is the classification's, the
  benchmarks' business; across the alignments of this groove it names at
  most 5 of the 225 otherwise);
- no more notes without a hit than `onsets` has onsets without one, give or
  take two; a callback of the listener takes under a tenth of its period
  on average, and none longer than the period (but see below);
- (once, in the raw run) `listen -v` searches --plugins, then
  PATCHBAY_PLUGIN_PATH, then the built-in folder, and names the file dudi~
  came from.

  listen_test.py BUILD_DIR PERIOD SECONDS [--raw] [--rate HZ] [--measure] [--sanitized]

(--raw runs listen and onsets with --raw --plugin-defaults.  --rate runs the
server at another rate than 48 kHz; the hits are then not checked against
the recording's, only listen against `onsets`: at 16 kHz this kit's hats
lie mostly above the filters, and what is heard of them is the detector's
business, not the live pipeline's.)

The server runs under a private name, in synchronous mode, with realtime
scheduling where the machine allows it and without it otherwise (a
container); it is stopped on every way out.  The dummy driver counts its own
late wake-ups as xruns, which a loaded machine causes whatever the clients
do: they are printed, and fail the test when PB_JACK_STRICT_XRUNS=1 (for a
quiet machine).  So are callbacks over their period at a load average of
half the cores or more (a busy virtual machine's CPU time includes the
hypervisor's).  --measure prints the figures without failing."""
import json, os, re, shutil, signal, subprocess, sys, tempfile, time, wave
import numpy as np
import heard as heard_audio

build, period, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
measure = "--measure" in sys.argv
raw_mode = "--raw" in sys.argv
# A sanitizer build (unoptimised, every access checked) says nothing about
# the callback's cost: its time is not checked there.
sanitized = "--sanitized" in sys.argv
# The second stage decides a report once peak_by_ms (3 ms) of audio after
# it has come, and half its 3.5 ms rise average more, in its 0.7 ms frames;
# it holds an onset until the reports of spectra_ms (15 ms) after its start
# have come (the strongest lends it its spectra), and the onset's time is
# time_offset_ms (0.7 ms) before that start.
DECIDE_MS = 6
HOLD_MS = 16
bindir = os.path.join(build, "bin")
RATE = int(sys.argv[sys.argv.index("--rate") + 1]) if "--rate" in sys.argv else 48000
against_hits = RATE == 48000
NOTES = {"kick": 36, "snare": 38, "hat": 42}

if not shutil.which("jackd"):
    sys.exit("jackd is missing: run apt-get install -y jackd2")

def realtime_allowed():
    try:
        return subprocess.run(["chrt", "-f", "1", "true"], capture_output=True).returncode == 0
    except OSError:
        return False

rt = realtime_allowed() and os.environ.get("PB_JACK_NO_RT") != "1"
tmp = tempfile.mkdtemp(prefix="pb-listen-", dir=os.environ.get("PB_TEST_TMP"))
server = "pbtest-%d-%d" % (os.getpid(), period)
env = dict(os.environ, JACK_DEFAULT_SERVER=server, JACK_NO_AUDIO_RESERVATION="1")
procs = []

def start(args, **kw):
    p = subprocess.Popen(args, env=env, **kw)
    procs.append(p)
    return p

def stop_all():
    for p in reversed(procs):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

def run(args):
    r = subprocess.run(args, env=env, capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit("%s failed:\n%s" % (" ".join(args), r.stderr))
    return r.stdout

try:
    kit = os.path.join(tmp, "kit.txt")
    train, groove, truth = (os.path.join(tmp, n) for n in ("train.wav", "groove.wav", "truth.txt"))
    run([bindir + "/pb-drumkit", "--sr", str(RATE), "--train", "4", "--bars", "0", train])
    # Raw, the detector as a patch makes it (its own reports are the notes).
    mode = ["--raw", "--plugin-defaults"] if raw_mode else []
    # `onsets` with the settings listen starts from.
    live = mode if raw_mode else ["--live"]
    run([bindir + "/patchbay", "onsets"] + live + ["-q", "--learn", "4", "--save-templates", kit,
                                                   train])
    run([bindir + "/pb-drumkit", "--sr", str(RATE), "--train", "0", "--seconds", str(seconds),
         "--seed", "3", "--truth", truth, groove])
    def onsets_json(opts, path):
        return [json.loads(l) for l in
                run([bindir + "/patchbay", "onsets", "--format", "json", "--templates", kit] + opts +
                    [path]).splitlines()]
    def frames(onsets):
        return [round(o["time"] * RATE) for o in onsets]
    hits = []
    for line in open(truth):
        if not line.startswith("#"):
            t, inst = line.split()[:2]
            hits.append((round(float(t) * RATE), NOTES[inst]))
    record = os.path.join(tmp, "heard.wav")

    # JACK runs at most 8 servers on a machine; when others' tests hold
    # them all, wait for one to end.
    jlog_path = os.path.join(tmp, "jackd.log")
    deadline = time.time() + 240
    while True:
        jlog = open(jlog_path, "w")
        server_proc = start(["jackd", "-R" if rt else "--no-realtime", "-S", "-d", "dummy", "-r",
                             str(RATE), "-p", str(period)], stdout=jlog, stderr=subprocess.STDOUT)
        for _ in range(200):
            if server_proc.poll() is not None:
                break
            if subprocess.run(["jack_lsp"], env=env, capture_output=True).returncode == 0:
                break
            time.sleep(0.05)
        if server_proc.poll() is None:
            break
        if "Too many servers" in open(jlog_path).read() and time.time() < deadline:
            time.sleep(2)
            continue
        raise SystemExit("the JACK server did not start:\n" + open(jlog_path).read())

    # Once: listen searches its plug-in folders as the other commands do
    # (--plugins first, then PATCHBAY_PLUGIN_PATH, then the built-in one)
    # and -v says where dudi~ came from: a copy in the second --plugins one.
    if raw_mode:
        empty, first = os.path.join(tmp, "empty"), os.path.join(tmp, "first")
        os.mkdir(empty)
        os.mkdir(first)
        shutil.copy(os.path.join(build, "plugins", "libdudi_tilde.so"), first)
        r = subprocess.run([bindir + "/patchbay", "listen", "-v", "--name", "pbplugins", "--plugins",
                            empty, "--plugins", first, "--seconds", "0.2"],
                           env=dict(env, PATCHBAY_PLUGIN_PATH=empty), capture_output=True, text=True)
        said = r.stderr.splitlines()
        if (r.returncode != 0 or
                not any(l.startswith("patchbay listen: plug-in folders: %s, %s, %s, " % (empty, first, empty))
                        for l in said) or
                "patchbay listen: loaded %s/libdudi_tilde.so (dudi~)" % os.path.realpath(first) not in said):
            raise SystemExit("listen -v --plugins %s --plugins %s (exit %d) said:\n%s"
                             % (empty, first, r.returncode, r.stderr))
        # A --record file in no folder is a bad option, found before the server is asked.
        nowhere = os.path.join(tmp, "no", "heard.wav")
        r = subprocess.run([bindir + "/patchbay", "listen", "--server", "pb-none", "--record", nowhere],
                           env=env, capture_output=True, text=True)
        if r.returncode != 2 or "--record %s: no folder" % nowhere not in r.stderr:
            raise SystemExit("listen --record %s (exit %d) said:\n%s" % (nowhere, r.returncode, r.stderr))

    listen_out = open(os.path.join(tmp, "listen.out"), "w+")
    listen_err = open(os.path.join(tmp, "listen.err"), "w+")
    load = os.getloadavg()[0]
    listener = start([bindir + "/patchbay", "listen", "--format", "json", "--templates", kit,
                      "--record", record] + mode,
                     stdout=listen_out, stderr=listen_err)
    probe = subprocess.run([bindir + "/pb-jack-probe", groove, "patchbay:in_1",
                            "patchbay:midi_out", "1"], env=env, capture_output=True, text=True,
                           timeout=seconds * 2 + 60)
    with open(os.path.join(tmp, "probe.out"), "w") as f:
        f.write(probe.stdout)
    if probe.returncode != 0:
        listen_err.seek(0)
        raise SystemExit("pb-jack-probe failed:\n%s\npatchbay listen said:\n%s"
                         % (probe.stderr, listen_err.read()))
    load = max(load, os.getloadavg()[0])
    listener.send_signal(signal.SIGINT)
    listener.wait(20)
    listen_err.seek(0)
    err = listen_err.read()
    if listener.returncode != 0:
        raise SystemExit("patchbay listen exited with %d:\n%s" % (listener.returncode, err))

    log = heard_audio.ProbeLog(probe.stdout)
    ons = [(frame, note, vel) for frame, status, note, vel in log.events
           if status == 0x99 and vel > 0]
    listen_out.seek(0)
    heard = [json.loads(l) for l in listen_out.read().splitlines() if l.startswith("{")]

    # listen's onsets are those of `onsets` on the audio it analysed, its
    # recording.
    rec_rate, recording = heard_audio.read_float_wav(record)
    if rec_rate != RATE or recording.shape[1] != 1:
        raise SystemExit("listen's recording is at %d Hz in %d channels" % (rec_rate, recording.shape[1]))
    def same(a, b):
        keys = ("template", "velocity", "temperature", "spectra")
        return (len(a) == len(b) and
                all(abs(x["time"] - y["time"]) <= 0.5 / RATE + 1e-6 and
                    all(x[k] == y[k] for k in keys) for x, y in zip(a, b)))
    offline = onsets_json(live, record)
    if not same(heard, offline):
        differ = next((k for k, (x, y) in enumerate(zip(heard, offline)) if not same([x], [y])),
                      min(len(heard), len(offline)))
        brief = lambda o: o[differ:differ + 1] and {k: o[differ][k] for k in
                                                   ("time", "template", "velocity", "temperature")}
        raise SystemExit("listen's %d onsets are not those of `patchbay onsets` on its recording "
                         "(%d onsets): the first to differ, number %d: listen %s, onsets %s"
                         % (len(heard), len(offline), differ, brief(heard), brief(offline)))
    # And what it analysed is what the probe played, the cycles where the
    # server gave up on a client aside.
    with wave.open(groove) as w:
        sound = (np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float32)
                 / np.float32(32768))
    frame_of, otherwise = heard_audio.align(recording[:, 0], log, sound)
    hits = [(log.file_frame(h), inst) for h, inst in hits]
    # From here on in the probe's frames (from the file's first sample):
    # the onsets, the detector's reports as it sends them, and the onsets of
    # the mode (raw: those reports).
    onset_at = [frame_of(f) for f in frames(offline)]
    raw = [frame_of(f) for f in frames(onsets_json((mode if raw_mode else ["--raw", "--live"]) +
                                                    ["--latency", "off"], record))]
    refined = raw if raw_mode else onset_at
    problems = []
    # The MIDI events listen sends in a cycle the probe's recorder misses
    # are lost: a note or note-off missing there is excused, nowhere else.
    def lost_between(a, b):
        return any(a - period <= c <= b + period for c in log.missed)
    # One note per onset, in order, of its template, never before it and
    # no later than the pipeline may hold it.
    note_of = [36, 38, 42, 46, 50, 47, 43, 49, 51]
    latest = round(0.05 * RATE)
    k, lost = 0, 0
    for o, at in zip(heard, onset_at):
        if k < len(ons) and ons[k][1] == note_of[o["template"]] and at <= ons[k][0] <= at + latest:
            k += 1
        elif lost_between(at, at + latest):
            lost += 1
        else:
            problems.append("onset at %.4f s (template %d) gave %s" % (
                at / RATE, o["template"], "note %d at %.4f s" % (ons[k][1], ons[k][0] / RATE)
                if k < len(ons) else "no note"))
            break
    else:
        if k != len(ons):
            problems.append("%d notes for %d onsets" % (len(ons), len(heard)))
    # Each note's events go on, off, on, off ... (a note struck again while
    # it sounds ends there and starts again), an off at most the note's
    # length (100 ms) after its on.
    by_note = {}
    for frame, status, note, vel in log.events:
        if status in (0x89, 0x99):
            by_note.setdefault(note, []).append((frame, status == 0x99 and vel > 0))
    length = round(0.1 * RATE) + period
    for note, evs in by_note.items():
        evs = [(evs[0][0] - length, False)] + evs + [(evs[-1][0] + length, True)]
        for (a, on_a), (b, on_b) in zip(evs, evs[1:]):
            # Where the missing event would be: an off after a, an on before b.
            if on_a == on_b and not lost_between(*((a, min(b, a + length)) if on_a else
                                                   (max(a, b - length), b))):
                problems.append("note %d: two note-%ss in a row, at %.4f and %.4f s"
                                % (note, "on" if on_a else "off", a / RATE, b / RATE))
                break

    # Each hit's window: from where `onsets` puts it to when the pipeline
    # can know it (the detector's report, the window filled and the growth
    # fallen again; with the second stage, post_ms after that).
    def nearest(frames, at):
        return min(range(len(frames)), key=lambda k: abs(frames[k] - at))
    windows, refined_used, excused = [], set(), 0
    for j, (h, inst) in enumerate(hits):
        k = nearest(refined, h)
        refined_used.add(k)
        # `onsets` on this audio misses the hit or names it otherwise.
        if abs(refined[k] - h) > 0.02 * RATE or note_of[offline[k]["template"]] != inst:
            excused += 1
        # The last report of this hit (a hit may be reported twice; the
        # stage decides on either), before the next hit.
        end = min(h + 0.04 * RATE, hits[j + 1][0] if j + 1 < len(hits) else 1e18)
        mine = [r for r in raw if h <= r < end]
        known = max(mine) if mine else raw[nearest(raw, h + 0.008 * RATE)]
        if not raw_mode:
            known = max(known + DECIDE_MS * RATE // 1000, refined[k] + HOLD_MS * RATE // 1000)
        windows.append((min(refined[k], known), known))
    onsets_false = len(refined) - len(refined_used)
    delays = sorted(hi - h for (_, hi), (h, _) in zip(windows, hits))
    lag = delays[len(delays) // 2]
    # Each hit takes the nearest unused note-on to its window.
    tol = round(0.0058 * RATE) + period  # one analysis window (5.8 ms) plus one period
    used, missed, wrong, lags = set(), [], [], []
    for (h, note), (lo, hi) in zip(hits, windows):
        best, away = None, None
        for i, (frame, n, _) in enumerate(ons):
            d = max(lo - frame, frame - hi, 0)
            if i not in used and d <= tol and (best is None or d < away):
                best, away = i, d
        if best is None and lost_between(lo - tol, hi + tol):
            continue
        if best is None:
            near = min(ons, key=lambda o: abs(o[0] - h), default=None)
            missed.append("%.4f (window %.4f-%.4f, nearest note %s)" % (
                h / RATE, lo / RATE, hi / RATE, near and "%.4f" % (near[0] / RATE)))
            continue
        used.add(best)
        lags.append((ons[best][0] - h) * 1000.0 / RATE)
        if ons[best][1] != note:
            wrong.append((h / RATE, note, ons[best][1]))
    # A note the recorder took in late, in a cycle the server gave up on,
    # may lie beside its hit.
    false = [ons[i][0] / RATE for i in range(len(ons))
             if i not in used and not lost_between(ons[i][0] - tol, ons[i][0] + tol)]
    m = re.search(r"xruns: (\d+); callbacks over their period: (\d+) \(longest (\d+) us, "
                  r"mean ([0-9.]+) us", err)
    if not m:
        raise SystemExit("no xrun summary from patchbay listen:\n" + err)
    xruns, late, longest = map(int, m.groups()[:3])
    cost = float(m.group(4))
    mean = sum(lags) / max(len(lags), 1)
    print("%s, period %d, %s: %d hits, %d notes (cycles some client missed: %d, periods "
          "heard otherwise there: %d, notes lost there: %d); missed %d, wrong %d "
          "(onsets on the same audio: %d missed or wrong), false %d; input-to-note "
          "latency mean %.2f ms, min %.2f, max %.2f (median time to know %.2f ms); xruns %d, late "
          "callbacks %d (longest %d us, mean %.1f us; load average %.1f)"
          % ("raw" if raw_mode else "second stage", period, "realtime" if rt else "no realtime",
             len(hits), len(ons), len(log.missed), otherwise, lost, len(missed), len(wrong), excused, len(false), mean,
             min(lags, default=0), max(lags, default=0), lag * 1000.0 / RATE, xruns, late, longest, cost, load))
    if against_hits and (len(missed) + len(wrong) > excused or excused > len(hits) // 25):
        problems.append("hits without a note (s): %s; wrong instruments (s, played, heard): %s; "
                        "`onsets` on the same audio misses or names otherwise %d"
                        % (missed[:10], wrong[:10], excused))
    if against_hits and len(false) > onsets_false + max(2, len(hits) // 50):
        problems.append("notes without a hit (s): %s (onsets has %d)" % (false[:10], onsets_false))
    # The work is a few microseconds a period: on average well under a
    # tenth of it, whatever the load.  CPU time of a thread on a shared
    # virtual machine includes what the hypervisor takes while it runs, and
    # on a loaded one that comes to milliseconds now and then: one callback
    # in ten thousand may show that on a quiet machine (a load average
    # under half the cores), on a loaded one they are only printed.
    period_us = 1e6 * period / RATE
    if cost > period_us / 10 and not sanitized:
        problems.append("a callback took %.1f us on average, over a tenth of the period's %.0f us"
                        % (cost, period_us))
    periods = (seconds + 1) * RATE / period
    quiet = load < (os.cpu_count() or 1) / 2
    if late > periods / 10000 and not sanitized and quiet:
        problems.append("%d callbacks took longer than their period" % late)
    elif late > periods / 10000 and not sanitized:
        print("note: %d callbacks took longer than their period, at a load average of %.1f"
              % (late, load))
    if xruns and os.environ.get("PB_JACK_STRICT_XRUNS") == "1":
        problems.append("%d xruns reported" % xruns)
    elif xruns:
        print("note: %d xruns reported by the server (its timer, on this machine's load); "
              "PB_JACK_STRICT_XRUNS=1 makes them a failure" % xruns)
    if problems and measure:
        print("\n".join(problems))
    elif problems:
        raise SystemExit("\n".join(problems))
finally:
    stop_all()
    if os.environ.get("PB_KEEP_TMP") != "1":
        shutil.rmtree(tmp, ignore_errors=True)
