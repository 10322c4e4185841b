"""Paired, interleaved rounds: each round times the project and its peer one after the other, so that machine
noise hits both alike, and the figure is the median of the per-round ratios."""

import statistics
import time

ROUNDS = 15


class Pairs:
    """Per-round times (or rates) of two sides measured in alternating rounds."""

    def __init__(self, ours=(), theirs=()):
        self.ours = list(ours)
        self.theirs = list(theirs)

    def add(self, ours, theirs):
        self.ours.append(ours)
        self.theirs.append(theirs)

    @property
    def rounds(self):
        return len(self.ours)

    @property
    def ratio(self):
        """Median of ours / theirs over the rounds (for times: above 1 means slower than the peer)."""
        return statistics.median(o / t for o, t in zip(self.ours, self.theirs))

    @property
    def our_median(self):
        return statistics.median(self.ours)

    @property
    def their_median(self):
        return statistics.median(self.theirs)

    @property
    def difference(self):
        """Median of ours - theirs over the rounds."""
        return statistics.median(o - t for o, t in zip(self.ours, self.theirs))


def timed(run, repeat):
    """Seconds per call of `run(repeat)`, which makes `repeat` calls."""
    start = time.perf_counter()
    run(repeat)
    return (time.perf_counter() - start) / repeat


def pair_sync(ours, theirs, repeat, rounds=ROUNDS):
    """Pairs of seconds per call of two synchronous `run(repeat)` callables, after one warm-up round each."""
    timed(ours, repeat)
    timed(theirs, repeat)
    pairs = Pairs()
    for _ in range(rounds):
        pairs.add(timed(ours, repeat), timed(theirs, repeat))
    return pairs


def report_times(title, pairs, peer="peer"):
    print(f"{title:<62} {pairs.our_median * 1e6:9.2f} us vs {pairs.their_median * 1e6:9.2f} us {peer}"
          f"  ratio {pairs.ratio:5.3f}  ({pairs.rounds} paired rounds)")


def report_rates(title, pairs, peer="peer"):
    print(f"{title:<62} {pairs.our_median:9.0f} /s vs {pairs.their_median:9.0f} /s {peer}"
          f"  ratio {pairs.ratio:5.3f}  ({pairs.rounds} paired rounds)")
