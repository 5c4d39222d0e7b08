"""What patchbay listen heard (its --record file) against what pb-jack-probe
played, period by period.

The probe logs every cycle its two clients ran: the player's frame time and
where in the file that cycle's samples came from, the recorder's frame time
(it runs after listen, so a cycle in which the graph did not run whole shows
there too).  A cycle the player missed, or one in which the recorder ran
twice or not at all, is where the server gave up waiting for a client: only
within two periods of such a cycle may listen have heard something else than
the player's output of that cycle (a repeated period, a period of another
cycle, whatever the port held).  Anywhere else the recording must be, to
the bit, the player's output cycle after cycle."""
import bisect
import numpy as np


def read_float_wav(path):
    """(rate, samples as float32, frames x channels) of a float WAV file."""
    data = open(path, "rb").read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise SystemExit("%s is not a WAV file" % path)
    at, fmt, body = 12, None, None
    while at + 8 <= len(data):
        tag, size = data[at:at + 4], int.from_bytes(data[at + 4:at + 8], "little")
        chunk = data[at + 8:at + 8 + size]
        if tag == b"fmt ":
            fmt = (int.from_bytes(chunk[0:2], "little"), int.from_bytes(chunk[2:4], "little"),
                   int.from_bytes(chunk[4:8], "little"), int.from_bytes(chunk[14:16], "little"))
        elif tag == b"data":
            body = chunk
        at += 8 + size + (size & 1)
    # WAVE_FORMAT_IEEE_FLOAT, or WAVE_FORMAT_EXTENSIBLE holding it.
    if fmt is None or body is None or fmt[0] not in (3, 0xFFFE) or fmt[3] != 32:
        raise SystemExit("%s is not a 32-bit float WAV file (format %s)" % (path, fmt))
    nch = fmt[1]
    samples = np.frombuffer(body[:len(body) // (4 * nch) * 4 * nch], dtype="<f4")
    return fmt[2], samples.reshape(-1, nch)


class ProbeLog:
    """The probe's output: MIDI events and the cycles its clients ran."""

    def __init__(self, text):
        self.events, self.played, recorded = [], {}, []
        for line in text.splitlines():
            f = line.split()
            if f[0] == "play":
                self.played[int(f[1])] = int(f[2])
            elif f[0] == "rec":
                recorded.append(int(f[1]))
            elif f[0] in ("period", "rate"):
                setattr(self, f[0], int(f[1]))
            elif f[0] not in ("xrun", "xruns"):
                self.events.append(tuple(map(int, f)))
        P = self.period
        frames = sorted(self.played)
        self.first, self.last = frames[0], frames[-1]
        # Cycles the player missed, and those around which the recorder ran
        # twice in one cycle or skipped one.
        self.missed = {c for c in range(self.first, self.last + 1, P) if c not in self.played}
        for a, b in zip(recorded, recorded[1:]):
            if b - a != P:
                self.missed.update(range(min(a, b), max(a, b) + 1, P))
        # File offset -> frame, for the cycles that played the file.
        self.file_cycles = sorted((at, c) for c, at in self.played.items() if at >= 0)

    def excused(self, cycle):
        return any(c in self.missed for c in range(cycle - 2 * self.period,
                                                   cycle + 3 * self.period, self.period))

    def file_frame(self, sample):
        """The frame (from the file's first sample) at which that sample of
        the file went out."""
        k = bisect.bisect_right(self.file_cycles, (sample, float("inf"))) - 1
        at, c = self.file_cycles[max(k, 0)]
        return c + sample - at


def align(recording, log, sound):
    """Maps each period of the recording (one channel, float32) to the
    cycle it was played in; returns (map from period to cycle frame,
    periods heard otherwise at missed cycles) or raises SystemExit where
    the recording departs from the player's output with no missed cycle
    near."""
    P = log.period

    def played(c):
        at = log.played.get(c)
        if at is None:
            return None
        out = np.zeros(P, dtype=np.float32)
        if at >= 0:
            take = sound[at:at + P]
            out[:len(take)] = take
        return out

    def same(seg, c):
        e = played(c)
        return e is not None and np.array_equal(seg, e[:len(seg)])

    nper = (len(recording) + P - 1) // P
    heard = [recording[j * P:(j + 1) * P] for j in range(nper)]
    # Silence until the first sound, on both sides.
    j = next((j for j in range(nper) if heard[j].any()), None)
    c = next((c for c in range(log.first, log.last + 1, P)
              if log.played.get(c, -1) >= 0 and played(c).any()), None)
    if j is None or c is None:
        raise SystemExit("listen's recording holds no sound (%d frames)" % len(recording))
    first_j, first_c = j, c
    cycles, otherwise = {}, 0
    while j < nper and c <= log.last:
        if same(heard[j], c):
            cycles[j] = c
            j, c = j + 1, c + P
            continue
        if not log.excused(c):
            e = played(c)
            d = np.flatnonzero(heard[j] != e[:len(heard[j])])[0]
            raise SystemExit(
                "listen analysed other audio than the probe played, with no missed cycle near: "
                "period %d of its recording (%.4f s), cycle at frame %d of the probe's: sample "
                "%d is %r, played %r" % (j, j * P / log.rate, c, d, float(heard[j][d]),
                                         float(e[d])))
        # At a missed cycle: another cycle's period (a repeat, or listen
        # missed some: a stall may last many), or whatever the port held.
        for k in sorted(range(-8, 65), key=lambda k: (abs(k), k < 0)):
            if same(heard[j], c + k * P):
                c += k * P
                break
        else:
            otherwise += 1
        cycles[j] = c
        j, c = j + 1, c + P
    last_file = max(c for c, at in log.played.items() if at >= 0)
    if c <= last_file:
        raise SystemExit("listen's recording ends (%d frames) before the file did" % len(recording))
    rest = recording[j * P:]
    if rest.any():
        raise SystemExit("listen's recording holds sound after the probe left: %d nonzero "
                         "samples from frame %d on" % (np.count_nonzero(rest), j * P))

    def frame_of(f):
        """The probe's frame (from the file's first sample) of frame f of the recording."""
        k = int(f) // P
        if k in cycles:
            return cycles[k] + int(f) % P
        near = first_j if k < first_j else j - 1
        return cycles[near] + (k - near) * P + int(f) % P

    return frame_of, otherwise
