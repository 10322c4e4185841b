"""The pairing method's own ratio: two identical builds of the same hand-written LangGraph graph paired with each
other through the shared helpers, as every benchmark pairs the project with its peer. A fair method gives
1.00 within its spread; how far it strays is the least difference a paired ratio can show.

`make bench` prints the sequential check (a 20-step chain). `python -m bench.method_bench --throughput` adds
the throughput pairing of bench.invoke_bench (1,000 concurrent 3-step invocations a segment); `--repeats N`
runs each check N times and prints the spread of the median over the repeats, with the load average.
"""

import argparse
import asyncio
import os
import statistics
from functools import partial

from bench.counting import hand_written, interleaved
from bench.invoke_bench import CONCURRENT, throughput
from bench.pairing import ROUNDS, pair_async

LONG = 20
CALLS = 50


async def sequential_null(rounds=ROUNDS):
    return await interleaved(hand_written(LONG).ainvoke, hand_written(LONG).ainvoke, LONG, rounds=rounds, calls=CALLS)


async def throughput_null(rounds=ROUNDS):
    measure = partial(throughput, expected={"count": 3})
    return await pair_async(measure, hand_written(3).ainvoke, hand_written(3).ainvoke, rounds)


def report_null(title, pairs):
    low, _, high = statistics.quantiles(pairs.ratios, n=4)
    print(f"{title:<62} ratio {pairs.ratio:5.3f}  (per-round quartiles {low:5.3f}-{high:5.3f}; "
          f"{pairs.rounds} paired rounds)")


def bench_method_null():
    report_null(f"pairing method, A/A: {LONG}-step LangGraph chain vs itself", asyncio.run(sequential_null()))


CASES = [bench_method_null]


def repeated(title, check, repeats, rounds):
    """Runs `check` `repeats` times and prints the spread of its median ratio."""
    medians = []
    for _ in range(repeats):
        pairs = asyncio.run(check(rounds))
        medians.append(pairs.ratio)
        report_null(title, pairs)
    if repeats > 1:
        print(f"{'':<62} median of {repeats} medians {statistics.median(medians):5.3f}, range "
              f"{min(medians):5.3f}-{max(medians):5.3f}, sd {statistics.stdev(medians):5.3f}; "
              f"load {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--throughput", action="store_true", help="also pair 1,000 concurrent invocations")
    parser.add_argument("--repeats", type=int, default=1)
    parser.add_argument("--rounds", type=int, default=ROUNDS)
    options = parser.parse_args()
    repeated(f"pairing method, A/A: {LONG}-step LangGraph chain vs itself", sequential_null, options.repeats,
             options.rounds)
    if options.throughput:
        repeated(f"pairing method, A/A: {CONCURRENT} concurrent 3-step invocations", throughput_null,
                 options.repeats, options.rounds)
