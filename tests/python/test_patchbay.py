"""The Python module against the command line: patchbay.onsets, learn and
peaks must give what `patchbay onsets` and `patchbay peaks` print for the
same audio and settings; the Runtime speaks the scripts' vocabulary."""
import json
import os
import subprocess
import threading
import wave

import numpy as np
import pytest

import patchbay

BIN = os.path.join(os.environ["PB_BINARY_DIR"], "bin")


@pytest.fixture(scope="module")
def work(tmp_path_factory):
    return tmp_path_factory.mktemp("python")


def command(*args):
    r = subprocess.run([os.path.join(BIN, args[0]), *map(str, args[1:])], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    return r.stdout


def write_wav(path, channels):
    """16-bit PCM: the array holds exactly what libsndfile reads back."""
    data = np.round(np.asarray(channels, dtype=np.float64) * 32768).clip(-32768, 32767).astype("<i2")
    data = data.reshape(-1, data.shape[-1])
    with wave.open(str(path), "wb") as w:
        w.setnchannels(data.shape[0])
        w.setsampwidth(2)
        w.setframerate(44100)
        w.writeframes(data.T.tobytes())
    return (data.astype(np.float32) / 32768).squeeze()


def read_wav(path):
    with wave.open(str(path)) as w:
        raw = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
        return (raw.reshape(-1, w.getnchannels()).T.astype(np.float32) / 32768).squeeze()


@pytest.fixture(scope="module")
def drums(work):
    """A training section, a groove, a stereo pair, and the command's kit."""
    train, groove = work / "train.wav", work / "groove.wav"
    command("pb-drumkit", "--train", 4, "--bars", 0, train)
    command("pb-drumkit", "--train", 0, "--bars", 4, "--seed", 3, groove)
    g = read_wav(groove)
    lag = int(0.3 * 44100)
    stereo = work / "stereo.wav"
    pair = write_wav(stereo, [g, np.concatenate([np.zeros(lag, np.float32), 0.5 * g[:-lag]])])
    kit = work / "kit.txt"
    command("patchbay", "onsets", "-q", "--learn", 4, "--save-templates", kit, train)
    return {"train": (train, read_wav(train)), "groove": (groove, g), "stereo": (stereo, pair), "kit": kit}


def command_onsets(path, *options):
    out = command("patchbay", "onsets", "-q", "--format", "json", *options, path)
    return [json.loads(line) for line in out.splitlines()]


def assert_same(cmd, got):
    assert len(got) == len(cmd) > 0
    for c, g in zip(cmd, got):
        assert abs(c["time"] - g["time"]) <= 1 / 44100
        assert c["template"] == g["template"]
        assert np.float32(c["velocity"]) == g["velocity"]
        assert np.float32(c["temperature"]) == g["temperature"]
        np.testing.assert_array_equal(np.float32(c["spectra"]), g["spectra"])


RAW = ["--raw", "--plugin-defaults"]


@pytest.mark.parametrize("name, kwargs, options", [
    ("defaults", {}, []),
    ("settings keys", {"thresh_hi": 0.3, "mask_hold_ms": 20, "window_ms": 7, "merge_ms": 40,
                       "rise_db": 3.5}, ["--settings", "thresh_hi 0.3\nmask_hold_ms 20\nwindow_ms 7\n"
                                                       "merge_ms 40\nrise_db 3.5\n"]),
    ("block", {"block": 256}, ["--block", 256]),
    ("args and send on the settings", {"args": "-overlap 2", "send": ["debounce 0.5"]},
     ["--args", "-overlap 2", "--send", "debounce 0.5"]),
    ("raw reports", {"raw": True}, ["--raw"]),
    ("the plug-in's detector", {"plugin_defaults": True}, ["--plugin-defaults"]),
    ("raw with messages", {"raw": True, "plugin_defaults": True, "send": ["thresh 3 8", "minvel 10"],
                           "args": "-npts 512 -hop 256"},
     RAW + ["--send", "thresh 3 8", "--send", "minvel 10", "--args", "-npts 512 -hop 256"]),
    ("raw, no compensation", {"raw": True, "plugin_defaults": True, "latency": "off"},
     RAW + ["--latency", "off"]),
    ("raw, fixed compensation", {"raw": True, "plugin_defaults": True, "latency": 2.5},
     RAW + ["--latency", 2.5]),
])
def test_onsets_equal_the_command(drums, work, name, kwargs, options):
    path, samples = drums["groove"]
    if "--settings" in options:  # the keys as a settings file
        at = options.index("--settings") + 1
        (work / "settings.txt").write_text(options[at])
        options = options[:at] + [work / "settings.txt"] + options[at + 1:]
    assert_same(command_onsets(path, *options), patchbay.onsets(samples, 44100, **kwargs))


def test_samples_it_cannot_analyse_are_silence(drums):
    """NaN, inf or a sample far too large would stay in the detector's masks
    and hide every later hit: they count as silence, and a warning says so."""
    _, g = drums["groove"]
    spoilt, silent = g.copy(), g.copy()
    at = [int(44100 * t) for t in (0.35, 1.5, 3.2)]
    spoilt[at] = [np.nan, 1e30, -np.inf]
    silent[at] = 0
    with pytest.warns(UserWarning, match="3 samples are not a number .* the first at 0.350 s"):
        got = patchbay.onsets(spoilt, 44100)
    want = patchbay.onsets(silent, 44100)
    assert len(want["time"]) > 20
    np.testing.assert_array_equal(got["time"], want["time"])
    np.testing.assert_array_equal(got["velocity"], want["velocity"])


def test_channels_are_rows(drums, work):
    path, pair = drums["stereo"]
    mixed = patchbay.onsets(pair, 44100)
    assert mixed["spectra"].shape[1:] == (1, mixed["spectra"].shape[2])
    assert_same(command_onsets(path), mixed)
    (work / "separate.txt").write_text("channels separate\n")
    separate = patchbay.onsets(pair, 44100, channels="separate")
    assert separate["spectra"].shape[1] == 2
    assert_same(command_onsets(path, "--settings", work / "separate.txt"), separate)
    assert_same(command_onsets(path, *RAW), patchbay.onsets(pair, 44100, raw=True, plugin_defaults=True))


def test_learning_round_trips_through_a_template_file(drums, work):
    train_path, train = drums["train"]
    groove_path, groove = drums["groove"]
    learned = patchbay.learn(train, 44100, 4)
    assert len(learned) == 3
    learned.save(work / "learned.txt")
    assert (work / "learned.txt").read_text() == drums["kit"].read_text()

    loaded = patchbay.load_templates(work / "learned.txt")
    by_object = patchbay.onsets(groove, 44100, templates=loaded)
    by_path = patchbay.onsets(groove, 44100, templates=str(work / "learned.txt"))
    cmd = command_onsets(groove_path, "--templates", drums["kit"])
    assert_same(cmd, by_object)
    assert_same(cmd, by_path)
    assert set(by_object["template"]) == {0, 1, 2}

    # Learning onto stored templates appends groups, as --templates with --learn.
    more = patchbay.learn(train, 44100, 4, templates=loaded)
    command("patchbay", "onsets", "-q", "--templates", drums["kit"], "--learn", 4,
            "--save-templates", work / "more.txt", train_path)
    assert more.text == (work / "more.txt").read_text()
    assert len(more) == 6


def test_peaks_equal_the_command(work):
    t = np.arange(44100) / 44100
    tone = write_wav(work / "tone.wav", 0.4 * np.sin(2 * np.pi * (300 * t + 150 * t * t)) +
                     0.2 * np.sin(2 * np.pi * 2500 * t))
    got = patchbay.peaks(tone, 44100, npoints=1024, hop=512, max=3)
    out = command("patchbay", "peaks", "--format", "json", "--npoints", 1024, "--hop", 512,
                  "--max", 3, work / "tone.wav")
    cmd = [json.loads(line) for line in out.splitlines()]
    assert len(got) == len(cmd) > 100
    for c, g in zip(cmd, got):
        assert abs(c["time"] - g["time"]) < 1e-6 and c["peak"] == g["peak"]
        for key in ("frequency", "amplitude", "re", "im"):
            assert np.float32(c[key]) == g[key]


@pytest.mark.parametrize("call, error, words", [
    (lambda x: patchbay.onsets(np.zeros((9, 100)), 44100), ValueError, "9 channels"),
    (lambda x: patchbay.onsets(np.zeros((2, 2, 2)), 44100), ValueError, "1-D or 2-D"),
    (lambda x: patchbay.onsets("abc", 44100), TypeError, "array of numbers"),
    (lambda x: patchbay.onsets(x, 0), ValueError, "sample rate"),
    (lambda x: patchbay.onsets(x, 10**9), ValueError, "sample rate from 1 to 10000000 Hz"),
    (lambda x: patchbay.onsets(x, 44100, thresh_hi=-1), ValueError, "thresh_hi: '-1' is not a number from"),
    (lambda x: patchbay.onsets(x, 44100, thresh_lo=0.5, thresh_hi=0.2), ValueError, "thresh_lo is above"),
    (lambda x: patchbay.onsets(x, 44100, channels="both"), ValueError, "not mix or separate"),
    (lambda x: patchbay.onsets(x, 44100, treshold=3), TypeError, "'treshold'"),
    (lambda x: patchbay.onsets(x, 44100, args="-npts"), ValueError, "'-npts'"),
    (lambda x: patchbay.onsets(x, 44100, latency="soon"), ValueError, "'soon'"),
    # Values the detector or the clock would take as something else: the
    # option's default, a NaN time.
    (lambda x: patchbay.onsets(x, 44100, args="-npts banana"), ValueError, "'-npts' needs a number, not 'banana'"),
    (lambda x: patchbay.onsets(x, 44100, args="64 0x2"), ValueError, "number of inputs must be a number"),
    (lambda x: patchbay.onsets(x, 44100, raw=True, latency=float("nan")), ValueError, "not nan"),
    (lambda x: patchbay.onsets(x, 44100, send=["nosuchmessage 1"]), patchbay.Error,
     "no method for 'nosuchmessage'"),
    (lambda x: patchbay.onsets(x, 44100, templates="/nonexistent/kit.txt"), patchbay.Error,
     "cannot read templates from /nonexistent/kit.txt"),
    (lambda x: patchbay.onsets(x, 44100, raw=True, templates="/nonexistent/kit.txt"), patchbay.Error,
     "cannot read templates from /nonexistent/kit.txt"),
    (lambda x: patchbay.onsets(x, 44100, templates="/"), patchbay.Error, "cannot read templates from /"),
    (lambda x: patchbay.load_templates("/nonexistent/kit.txt"), ValueError, "/nonexistent/kit.txt"),
    (lambda x: patchbay.learn(x, 44100, 0), ValueError, "examples"),
    (lambda x: patchbay.peaks(x, 44100, npoints=4), ValueError, "npoints"),
    (lambda x: patchbay.peaks(np.zeros((2, 10)), 44100), ValueError, "1-D"),
    (lambda x: patchbay.Runtime().create("c", "nosuchclass"), patchbay.Error,
     "no plug-in libnosuchclass.so"),
    (lambda x: patchbay.Runtime().send("nobody", 1), ValueError, "no object labelled 'nobody'"),
])
def test_bad_arguments_raise_clear_exceptions(call, error, words):
    with pytest.raises(error, match=None) as e:
        call(np.zeros(1000, np.float32))
    assert words in str(e.value)


def test_runtime_speaks_the_scripts_vocabulary():
    rt = patchbay.Runtime(sr=48000, block=4)
    # examples/shift.pb
    rt.create("n", "nudge~", 2)
    rt.feed("n", 0, np.arange(1, 10, dtype=np.float32))
    rt.probe("n", 0)
    rt.run(2)
    np.testing.assert_array_equal(rt.signal("n", 0), [3, 4, 0, 0, 7, 8, 0, 0])
    # examples/peaks.pb
    rt.create("p", "pique")
    rt.array("re", 64, [0, 0, 0, 0, 0, 2])
    rt.array("im", 64)
    rt.send("p", 64, "re", "im", 10)
    assert rt.messages() == [("p", 0, "list", [0.0, 3750.0, 0.0625, 0.0625, 0.0])]
    # Messages by selector, a refused one raising with the runtime's words.
    rt.create("c", "choice")
    rt.send("c", "add", 1, 0)
    rt.send("c", "add", 0, 1)
    rt.send("c", 0.2, 0.9)
    assert rt.messages() == [("c", 0, "float", [1.0])]
    with pytest.raises(patchbay.Error, match="choice: no method for 'nonsense'"):
        rt.send("c", "nonsense")
    rt.delete("c")
    with pytest.raises(ValueError):
        rt.send("c", 1)
    assert rt.now == pytest.approx(2 * 4 / 48)


def test_two_threads_get_the_right_results_together(drums):
    _, groove = drums["groove"]
    _, train = drums["train"]
    alone = [patchbay.onsets(groove, 44100), patchbay.onsets(train, 44100, raw=True)]

    def shifted():
        rt = patchbay.Runtime(block=64)
        rt.create("n", "nudge~", 3)
        rt.feed("n", 0, groove)
        rt.probe("n", 0)
        rt.run(len(groove) // 64)
        return rt.signal("n", 0)

    results = {}
    start = threading.Barrier(3)

    def job(key, f):
        start.wait()
        for i in range(3):
            results[key, i] = f()

    threads = [threading.Thread(target=job, args=(0, lambda: patchbay.onsets(groove, 44100))),
               threading.Thread(target=job, args=(1, lambda: patchbay.onsets(train, 44100, raw=True))),
               threading.Thread(target=job, args=(2, shifted))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i in range(3):
        np.testing.assert_array_equal(results[0, i], alone[0])
        np.testing.assert_array_equal(results[1, i], alone[1])
        blocks = groove[: len(groove) // 64 * 64].reshape(-1, 64)
        expect = np.concatenate([blocks[:, 3:], np.zeros((len(blocks), 3), np.float32)], axis=1)
        np.testing.assert_array_equal(results[2, i], expect.ravel())


def test_messages_queued_from_another_thread_arrive():
    rt = patchbay.Runtime()
    rt.create("c", "choice")
    rt.send("c", "add", 1, 0)
    runner = threading.Thread(target=rt.run, args=(20000,))
    runner.start()
    queued = sum(rt.queue("c", 1, 0) for _ in range(5))
    runner.join()
    rt.run(1)  # what came after the last block of the run
    assert queued == 5
    assert rt.messages() == [("c", 0, "float", [0.0])] * 5
