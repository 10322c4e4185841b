"""Paired, interleaved rounds: each round times the project and its peer one after the other, so that machine
noise hits both alike, and the figure is the median of the per-round ratios.

Both sides get the same treatment. Which side goes first is shuffled over the rounds, half each way, so that
whatever the second place gains or loses (caches the other side warmed or cooled, a collection the other
side's allocations made due, a drift of the machine's load) falls on both sides alike, and an event that
recurs every few segments does not keep landing on the same side. The collector is left running across
segments: its counters go on from one segment to the next, so each side sets off collections in proportion
to what it allocates. Collecting between segments would reset them and could move a side's full collections
out of its timing altogether.
"""

import random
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
    def ratios(self):
        return [o / t for o, t in zip(self.ours, self.theirs)]

    @property
    def ratio(self):
        """Median of ours / theirs over the rounds (for times: above 1 means slower than the peer)."""
        return statistics.median(self.ratios)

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


def _order(rounds):
    """Which side (0 ours, 1 theirs) each segment measures, in timing order: an untimed warm-up segment of
    each, then `rounds` rounds, ours first in half of them (one more when odd), shuffled the same way on
    every run."""
    ours_first = [True, False] * (rounds // 2) + [True] * (rounds % 2)
    random.Random(rounds).shuffle(ours_first)
    order = [0, 1]
    for first in ours_first:
        order += (0, 1) if first else (1, 0)
    return order


def _paired(order, figures):
    """The measured figures of the rounds (warm-up left out) as Pairs."""
    sides = ([], [])
    for side, figure in zip(order[2:], figures[2:]):
        sides[side].append(figure)
    return Pairs(*sides)


def pair(measure, ours, theirs, rounds=ROUNDS):
    """Pairs of `measure(ours)` and `measure(theirs)` (a time or a rate each) over interleaved rounds."""
    sides, order, figures = (ours, theirs), _order(rounds), []
    for side in order:
        figures.append(measure(sides[side]))
    return _paired(order, figures)


async def pair_async(measure, ours, theirs, rounds=ROUNDS):
    """`pair` for a coroutine function `measure`, awaited in the running event loop."""
    sides, order, figures = (ours, theirs), _order(rounds), []
    for side in order:
        figures.append(await measure(sides[side]))
    return _paired(order, figures)


def timed(run, repeat):
    """Seconds per call of `run(repeat)`, which makes `repeat` calls."""
    start = time.perf_counter()
    run(repeat)
    return (time.perf_counter() - start) / repeat


def pair_sync(ours, theirs, repeat, rounds=ROUNDS):
    """Pairs of seconds per call of two synchronous `run(repeat)` callables over interleaved rounds."""
    return pair(lambda run: timed(run, repeat), ours, theirs, rounds)


def report_times(title, pairs, peer="peer"):
    print(f"{title:<62} {pairs.our_median * 1e6:9.2f} us vs {pairs.their_median * 1e6:9.2f} us {peer}"
          f"  ratio {pairs.ratio:5.3f}  ({pairs.rounds} paired rounds)")


def report_rates(title, pairs, peer="peer"):
    print(f"{title:<62} {pairs.our_median:9.0f} /s vs {pairs.their_median:9.0f} /s {peer}"
          f"  ratio {pairs.ratio:5.3f}  ({pairs.rounds} paired rounds)")
