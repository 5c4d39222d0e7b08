#!/usr/bin/env python3
"""The README's benchmark figures, measured afresh (`make bench` runs it).

usage: scripts/bench-table.py [--cpu N] [--against REV] [--out FILE] [BUILD]

Runs the benchmarks of BUILD (default: build) briefly and prints the
table of the README's "Benchmark figures" (what / figure / target), with
the date and the machine's load before and after, to standard output and
to FILE (default BUILD/bench-table.md).  The single-core figures run on
processor N (default: the least busy one when the script starts);
bench_cli picks its own cores, as its rows need.  With --against REV, a row also gives the
dudi~ core's time per frame against revision REV in one process
(scripts/bench-ab.sh REV; the working tree's build as the new side).  A
benchmark that is missing or fails gives a
row saying so, and the script's exit status is 1."""
import argparse
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time

parser = argparse.ArgumentParser(
    description="The README's benchmark table, measured afresh.")
parser.add_argument("build", nargs="?", default="build")
parser.add_argument("--cpu", type=int, default=None,
                    help="processor of the single-core figures (default: the least busy)")
parser.add_argument("--against", metavar="REV", default=None,
                    help="also time the dudi~ core in one process against git revision REV "
                         "(scripts/bench-ab.sh)")
parser.add_argument("--out", default=None,
                    help="where the table goes too (default: BUILD/bench-table.md)")
args = parser.parse_args()
build = args.build
bin_dir = os.path.join(build, "bin")


def idlest_cpu():
    """The processor this process may use that was least busy over the
    next half second (/proc/stat)."""
    def times():
        t = {}
        with open("/proc/stat") as f:
            for line in f:
                w = line.split()
                if w[0].startswith("cpu") and w[0] != "cpu":
                    v = [int(x) for x in w[1:9]]
                    t[int(w[0][3:])] = (sum(v) - v[3] - v[4], sum(v))
        return t
    a = times()
    time.sleep(0.5)
    b = times()
    allowed = [n for n in sorted(os.sched_getaffinity(0)) if n in a and n in b]
    return min(allowed, key=lambda n: (b[n][0] - a[n][0]) / max(1, b[n][1] - a[n][1]))


def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return platform.machine()


cpu = args.cpu if args.cpu is not None else idlest_cpu()
failures = []


def pinned(cmd):
    return ["taskset", "-c", str(cpu)] + cmd


def gbench(name, bench_filter, min_time=0.2, repetitions=1, pin=True):
    """Runs a Google Benchmark program; its runs by name (with
    repetitions, the list of each name's repetitions), or None."""
    path = os.path.join(bin_dir, name)
    if not os.access(path, os.X_OK):
        failures.append(f"{name} is not built")
        return None
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        cmd = [path, f"--benchmark_filter={bench_filter}",
               f"--benchmark_min_time={min_time}",
               f"--benchmark_repetitions={repetitions}",
               f"--benchmark_out={out.name}", "--benchmark_out_format=json"]
        r = subprocess.run(pinned(cmd) if pin else cmd, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True)
        if r.returncode != 0:
            failures.append(f"{name} failed: {r.stderr.strip()[-300:]}")
            return None
        data = json.load(open(out.name))
    runs = {}
    for b in data["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        if b.get("error_occurred"):
            failures.append(f"{name} {b['run_name']}: {b.get('error_message', 'failed')}")
            continue
        runs.setdefault(b["run_name"], []).append(b)
    return runs


def ns(seconds):
    return seconds * 1e9


def fmt(v):
    """Two significant digits, whole numbers from 10 on."""
    return f"{v:.0f}" if v >= 9.95 else f"{v:.1f}" if v >= 0.995 else f"{v:.2f}"


def span(values, unit=""):
    lo, hi = min(values), max(values)
    if fmt(lo) == fmt(hi):
        return fmt(lo) + unit
    return f"{fmt(lo)}-{fmt(hi)}{unit}"


def uptime():
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


rows = []  # (what, figure, target)
reasons_before = 0  # failures noted before the last row


def row(what, figure, target=""):
    global reasons_before
    rows.append((what, figure, target))
    reasons_before = len(failures)


def missing(what, target="", noted=False):
    # A benchmark that ran but gave no such figure has noted nothing (noted:
    # its reason is among the failures already): the row still needs its
    # reason at the end, and the exit status its 1.
    if not noted and len(failures) == reasons_before:
        failures.append(f"{what}: not in the benchmark's results")
    row(what, "not measured (see the end)", target)


start = time.time()
load_before = uptime()

# ---- the runtime -------------------------------------------------------
host = gbench("bench_host", "BM_Pass|BM_Message", 0.2)
if host:
    def per(name, counter):
        return host[name][0][counter]
    one, many = per("BM_PassNopRoutines/1", "per_routine"), per("BM_PassNopRoutines/1000",
                                                                 "per_routine")
    # time per block = fixed + n x per routine, from n = 1 and n = 1000
    slope = (1000 * many - one) / 999
    row("runtime: signal pass, per perform routine beyond its own work (`bench_host`)",
        f"{fmt(ns(slope))} ns (+ {fmt(ns(one - slope))} ns per block)", "at most 10 ns")
    allocs = [b[0].get(c, 0) for n, b in host.items() if n.startswith("BM_Pass")
              for c in ("news_per_block", "perform_allocs")]
    row("runtime: allocations per block in a steady run", f"{max(allocs):g}", "0")
    hops = [ns(b[0]["per_hop"]) for n, b in host.items() if n.startswith("BM_MessageHops")]
    fan = [ns(b[0]["per_connection"]) for n, b in host.items()
           if n.startswith("BM_MessageFanOut")]
    row("runtime: message delivery, per hop / per fan-out connection",
        f"{span(hops)} ns / {span(fan)} ns")
else:
    missing("runtime (`bench_host`)", "at most 10 ns; 0 allocations")

# ---- dudi~ through the runtime ----------------------------------------
dudi_runs = 7
dudi = gbench("bench_dudi", "perform/", 0.3, dudi_runs)


def dudi_speed(npts, inputs, block):
    runs = dudi.get(f"perform/npts:{npts}/inputs:{inputs}/block:{block}") if dudi else None
    if not runs:
        return None
    v = [b["x_realtime_per_input"] for b in runs]
    return statistics.median(v), max(v)


def speeds(cases):
    got = [dudi_speed(*c) for c in cases]
    if None in got:
        return None
    med = " / ".join(f"{fmt(m)}×" for m, _ in got)
    best = " / ".join(f"{fmt(b)}×" for _, b in got)
    return f"median {med}, best {best} ({dudi_runs} runs)"


for what, cases, target in [
        ("`dudi~` defaults, 1 input, block 64, audio s per CPU s through the runtime "
         "(`bench_dudi perform`)", [(256, 1, 64)], "3000×"),
        ("`dudi~` defaults, 8 inputs, block 64, per input / 1 input, block 1024",
         [(256, 8, 64), (256, 1, 1024)], "6000×"),
        ("`dudi~ -npts 1024`, 1 input, block 64 / 8 inputs / 1 input, block 1024, per input",
         [(1024, 1, 64), (1024, 8, 64), (1024, 1, 1024)], "1200×")]:
    figure = speeds(cases)
    if figure:
        row(what, figure, target)
    else:
        missing(what, target, noted=dudi is None)

# ---- pique ---------------------------------------------------------------
pique = gbench("bench_pique", "BM_(tones|noise)(_by_bin)?/", 0.1)
sizes = [256, 1024, 4096, 16384, 65536]


def per_bin(kind, fit):
    return [ns(pique[f"BM_{kind}/N:{n}/fit:{fit}"][0]["per_bin"]) for n in sizes]


if pique:
    for fit, label in [(0, "off"), (1, "on")]:
        row(f"`pique` search on tones, ns per examined bin, fit test {label}, "
            f"N = 256 .. 65536 (`bench_pique`)",
            ", ".join(fmt(v) for v in per_bin("tones", fit)) +
            " (by bin in the same run: " +
            ", ".join(fmt(v) for v in per_bin("tones_by_bin", fit)) + ")",
            "under 5 ns")
    row("`pique` search on white noise, ns per bin, fit test off / on, N = 256 .. 65536",
        f"{span(per_bin('noise', 0))} / {span(per_bin('noise', 1))} (by bin in the same run: "
        f"{span(per_bin('noise_by_bin', 0))} / {span(per_bin('noise_by_bin', 1))})",
        "half of 12-15 / 27-31")
else:
    missing("`pique` search (`bench_pique`)", "under 5 ns; half of before on noise")

# ---- patchbay peaks on a 10-minute file ----------------------------------
work = os.path.join(build, "bench-tmp")
os.makedirs(work, exist_ok=True)
long_file = os.path.join(work, "groove-10min.wav")
peaks_what = "`patchbay peaks --hop 512 --npoints 2048`, 10-minute file, times real time"
try:
    if not os.path.exists(long_file):
        subprocess.run([os.path.join(bin_dir, "pb-drumkit"), "--seconds", "600",
                        long_file + ".part.wav"], check=True, capture_output=True)
        os.rename(long_file + ".part.wav", long_file)
    walls = []
    for _ in range(3):
        t = time.perf_counter()
        subprocess.run(pinned([os.path.join(bin_dir, "patchbay"), "peaks", "--hop", "512",
                               "--npoints", "2048", long_file]),
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        walls.append(time.perf_counter() - t)
    row(peaks_what, f"{fmt(600 / statistics.median(walls))}× (median of 3, one core)", "300×")
except (OSError, subprocess.CalledProcessError) as e:
    failures.append(f"patchbay peaks: {e}")
    missing(peaks_what, "300×")

# ---- the small plug-ins ------------------------------------------------
small = gbench("bench_small", ".", 0.1)
if small:
    def small_ns(prefix, counter):
        return [ns(b[0][counter]) for n, b in small.items() if n.startswith(prefix)]
    row("`nudge~` perform, per sample (`bench_small`)",
        span(small_ns("BM_NudgePerform", "per_sample"), " ns"))
    row("`loop~` perform, per sample", span(small_ns("BM_LoopPerform", "per_sample"), " ns"))

    def choice(entries, avoid):
        return fmt(ns(small[f"BM_ChoiceQuery/entries:{entries}/avoid:{avoid}"][0]["per_entry"]))
    row("`choice` query, per stored entry, at 10 / 100,000 entries (plain; weighted)",
        f"{choice(10, 0)} / {choice(100000, 0)} ns; {choice(10, 1)} / {choice(100000, 1)} ns")
else:
    missing("`nudge~`, `loop~`, `choice` (`bench_small`)")

# ---- the live pipeline ---------------------------------------------------
live = gbench("bench_live", ".", 0.3)
if live:
    def period_us(arg):
        b = live[f"BM_LivePeriod/{arg}"][0]
        return b["cpu_time"] * {"us": 1, "ns": 1e-3, "ms": 1e3}[b["time_unit"]]
    row("live pipeline (`listen`'s callback, the LV2 run()), CPU per 64-frame period at "
        "48 kHz, second stage / raw (`bench_live`)",
        f"{fmt(period_us(0))} / {fmt(period_us(1))} us", "under the period, 1333 us")
else:
    missing("live pipeline (`bench_live`)", "under the period, 1333 us")

# ---- the whole command next to aubioonset --------------------------------
cli_runs = 3
cli = gbench("bench_cli", "one_core|_j2|20_files", 0.0, cli_runs, pin=False)


def cli_rate(name):
    """The median of the repetitions (three runs of the command each)."""
    runs = cli.get(name) if cli else None
    return statistics.median(b["x_realtime"] for b in runs) if runs else None


ours, peer = cli_rate("BM_patchbay_onsets_one_core/iterations:3/real_time"), \
    cli_rate("BM_aubioonset_one_core/iterations:3/real_time")
cores = os.cpu_count()
if ours and peer:
    row("`patchbay onsets` on a 10-minute file, one core, times real time "
        "(`bench_cli`, both pinned to its core)",
        f"{fmt(ours)}× (aubioonset -i: {fmt(peer)}×; medians of {cli_runs} x 3 runs): "
        f"{ours / peer:.1f}× the peer",
        "5 × the peer")
else:
    missing("`patchbay onsets`, one core (`bench_cli`)", "5 × the peer", noted=cli is None)
j2 = cli_rate("BM_patchbay_onsets_j2/iterations:3/real_time")
if j2:
    row("`patchbay onsets -j 2` on the 10-minute file, times real time (`bench_cli`)",
        f"{fmt(j2)}×" + (f" ({j2 / peer:.1f}× a one-core aubioonset -i)" if peer else ""))
else:
    missing("`patchbay onsets -j 2` (`bench_cli`)", noted=cli is None)
ours, peer = cli_rate("BM_patchbay_onsets_20_files_all_cores/iterations:3/real_time"), \
    cli_rate("BM_aubioonset_20_files_all_cores/iterations:3/real_time")
if ours and peer:
    row(f"`patchbay onsets -j {cores}` over 20 files of 30 s, times real time (`bench_cli`)",
        f"{fmt(ours)}× (`xargs -P {cores} aubioonset -i`: {fmt(peer)}×; medians of {cli_runs} x 3 "
        f"runs): "
        f"{ours / peer:.1f}× the peer", "15 × the peer")
else:
    missing("`patchbay onsets -j` over 20 files (`bench_cli`)", "15 × the peer", noted=cli is None)

# ---- the Python module ---------------------------------------------------
python_bench = os.path.join(bin_dir, "bench_python")
if os.access(python_bench, os.X_OK):
    r = subprocess.run([python_bench], capture_output=True, text=True)
    rates = {}
    for line in r.stdout.splitlines():
        if "x_realtime" in line:
            rates[line.split(":")[0].strip()] = float(line.split()[-1])
    module = rates.get("patchbay.onsets, 10-minute array")
    command = rates.get("patchbay onsets -q, the same as a file")
    if r.returncode == 0 and module and command:
        row("`patchbay.onsets` on a 10-minute array, times real time (`bench_python`)",
            f"{fmt(module)}× (the command on the same file: {fmt(command)}×, same run)")
    else:
        failures.append(f"bench_python failed: {r.stderr.strip()[-300:]}")
        missing("`patchbay.onsets` (`bench_python`)")

# ---- the dudi~ core against an earlier revision, in one process ------------
if args.against:
    what = f"`dudi~` core in one process, time per frame now / at {args.against} " \
           "(`scripts/bench-ab.sh`), 1 input block 64 / 8 inputs / 1 input block 1024"
    r = subprocess.run([os.path.join(os.path.dirname(os.path.abspath(__file__)), "bench-ab.sh"),
                        args.against, "--", "--cpu", str(cpu)],
                       capture_output=True, text=True, env=dict(os.environ, BUILD=build))
    ratios = {}
    for line in r.stdout.splitlines():
        w = line.split()
        if w and w[0].startswith("npts:") and "median" in w:
            ratios[w[0]] = float(w[w.index("median") + 1])
    if r.returncode == 0 and len(ratios) == 6:
        def three(npts):
            return " / ".join(f"{ratios[f'npts:{npts}/inputs:{i}/block:{b}']:.2f}"
                              for i, b in [(1, 64), (8, 64), (1, 1024)])
        row(what, f"defaults {three(256)}; `-npts 1024` {three(1024)} "
                  "(medians over 10 processes, the same bits)")
    else:
        failures.append(f"bench-ab.sh {args.against}: " +
                        (r.stdout + r.stderr).strip()[-300:])
        missing(what)

load_after = uptime()
minutes = (time.time() - start) / 60
lines = [
    f"Measured by `make bench` (scripts/bench-table.py) on "
    f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime(start))}, {minutes:.0f} min, "
    f"{cpu_model()}, {cores} processors, single-core figures on processor {cpu}.",
    f"Load before: {load_before}",
    f"Load after:  {load_after}",
    "",
    "| what | figure | target |",
    "|---|---|---|",
] + [f"| {w} | {f} | {t} |" for w, f, t in rows]
if failures:
    lines += ["", "Not measured:"] + [f"- {f}" for f in failures]
text = "\n".join(lines) + "\n"
sys.stdout.write(text)
out = args.out or os.path.join(build, "bench-table.md")
with open(out, "w") as f:
    f.write(text)
print(f"(also in {out})")
sys.exit(1 if failures else 0)
