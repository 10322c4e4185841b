"""Benchmarks: every figure is a ratio measured side by side in one process.

Run with `make bench`. Each case times a vorl_pipeline operation and the peer a user would pick instead
(hand-written LangGraph, the library called directly) over the same work, in interleaved rounds so that
machine noise hits both alike (bench/pairing.py), and prints the median of the paired ratios and the number
of rounds. The method's own ratio, two identical graphs paired with each other, comes first.
"""

import asyncio
import statistics
import subprocess
import sys
import time
from importlib import import_module
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from bench.method_bench import bench_method_null  # noqa: E402
from bench.pairing import pair_sync, report_times  # noqa: E402

ROUNDS = 7


def measure(run, repeat):
    best = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        run(repeat)
        best.append(time.perf_counter() - start)
    return statistics.median(best) / repeat


def compare(title, ours, theirs, repeat):
    """Prints the paired ratio of two `run(repeat)` callables timed in alternating rounds."""
    report_times(title, pair_sync(ours, theirs, repeat))


def bench_coroutine_await():
    probe = import_module("vorl_pipeline._native_testing")

    async def python_echo(value):
        return value

    async def drive(factory, repeat):
        for _ in range(repeat):
            await factory(1)

    compare(
        "await a native coroutine vs a Python coroutine",
        lambda n: asyncio.run(drive(probe.return_value, n)),
        lambda n: asyncio.run(drive(python_echo, n)),
        50_000,
    )


def as_script(module_name):
    """A case running a benchmark module that has no CASES as its own script."""

    def run_script():
        subprocess.run([sys.executable, "-m", module_name], cwd=Path(__file__).resolve().parent.parent, check=True)

    run_script.__name__ = f"run_{module_name}"
    return run_script


CASES = [bench_method_null, bench_coroutine_await]

# Every other bench/*_bench.py module contributes its CASES, or runs as a script.
for path in sorted(Path(__file__).parent.glob("*_bench.py")):
    if path.stem == "method_bench":
        continue
    try:
        module = import_module(f"bench.{path.stem}")
    except ModuleNotFoundError:
        continue
    CASES += getattr(module, "CASES", None) or [as_script(module.__name__)]

if __name__ == "__main__":
    for bench in CASES:
        bench()
