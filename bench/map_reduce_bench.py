"""Map-reduce machinery: a `map_reduce` step whose map function does next to nothing, paired against one step that
gathers the same items itself (`ensure_future` + `wait`, with the same semaphore, and with plain `asyncio.gather`),
so that the figure is the cost of the step's own per-item work. Prints the median of the paired ratios, and with
`--instructions` the instructions per invoke of the step and of the semaphore peer, as callgrind counts them."""

import asyncio
import functools
import re
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Any, TypedDict

from bench.pairing import pair_async, report_times
from bench.counting import per_call
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps.map_reduce_step import MapReduceStep
from vorl_pipeline.steps.pipeline_step import BasePipelineStep

ROUNDS = 15
INVOCATIONS = 50
BOUND = 10


class Mapped(TypedDict, total=False):
    items: list
    out: Any


async def double(item):
    return item["i"] * 2


class SemaphoreGather(BasePipelineStep):
    """One node mapping `double` over the items with ensure_future + wait and a semaphore per call."""

    async def execute(self, state, runtime, config=None):
        semaphore = asyncio.Semaphore(BOUND)

        async def bounded(item):
            async with semaphore:
                return await double(item)

        tasks = [asyncio.ensure_future(bounded({"i": value})) for value in state["items"]]
        await asyncio.wait(tasks)
        return {"out": [task.result() for task in tasks]}


class PlainGather(BasePipelineStep):
    """One node mapping `double` over the items with asyncio.gather."""

    async def execute(self, state, runtime, config=None):
        return {"out": list(await asyncio.gather(*(double({"i": value}) for value in state["items"])))}


def pipeline(step):
    return Pipeline([step], state_type=Mapped).invoke


PEERS = {
    "ensure_future + wait + semaphore": (
        lambda: MapReduceStep("map", "out", double, input_map={"i": "items"}, max_concurrency=BOUND),
        lambda: SemaphoreGather("map")),
    "asyncio.gather": (lambda: MapReduceStep("map", "out", double, input_map={"i": "items"}),
                       lambda: PlainGather("map")),
}


ITEM_COUNTS = (10, 100, 1000)


def bench_map_reduce_machinery():
    for items in ITEM_COUNTS:
        state = {"items": list(range(items))}
        expected = {**state, "out": [value * 2 for value in range(items)]}
        calls = max(1, INVOCATIONS * 100 // items)
        for peer, (ours, theirs) in PEERS.items():
            pairs = asyncio.run(pair_async(lambda call: per_call(call, expected, state, calls),
                                           pipeline(ours()), pipeline(theirs()), ROUNDS))
            report_times(f"map_reduce of {items} items vs a step with {peer}", pairs, "peer")


# ---- instruction counts: callgrind counts only inside functools.reduce, which runs the measured calls

COUNTED_CALLS = 5
SEMAPHORE_PEER = "ensure_future + wait + semaphore"


def run_counted(side, items):
    """Invokes one side of the semaphore pairing on `items` items COUNTED_CALLS times inside functools.reduce,
    after one call outside it."""
    call = pipeline(PEERS[SEMAPHORE_PEER][side == "theirs"]())
    state = {"items": list(range(items))}

    async def calls(count):
        for _ in range(count):
            await call(dict(state))

    asyncio.run(calls(1))
    functools.reduce(lambda _, count: asyncio.run(calls(count)), [COUNTED_CALLS], None)


def instructions(side, items):
    """Instructions per invoke of one side on `items` items, as callgrind counts them."""
    with tempfile.TemporaryDirectory() as out:
        subprocess.run(["valgrind", "--tool=callgrind", "--toggle-collect=functools_reduce",
                        f"--callgrind-out-file={out}/counts", sys.executable, "-m", "bench.map_reduce_bench",
                        "--counted", side, str(items)], check=True, capture_output=True,
                       cwd=Path(__file__).parent.parent)
        totals = re.search(r"^totals: (\d+)", Path(out, "counts").read_text(), re.MULTILINE)
    return int(totals.group(1)) / COUNTED_CALLS


def bench_map_reduce_instructions():
    for items in ITEM_COUNTS:
        ours, theirs = instructions("ours", items), instructions("theirs", items)
        print(f"map_reduce of {items} items vs a step with {SEMAPHORE_PEER:<32} {ours:14,.0f} vs {theirs:14,.0f} "
              f"instructions per invoke  ratio {ours / theirs:5.3f}  ({(ours - theirs) / items:9,.0f} per item)")


CASES = [bench_map_reduce_machinery]

if __name__ == "__main__":
    if sys.argv[1:2] == ["--counted"]:
        run_counted(sys.argv[2], int(sys.argv[3]))
    elif sys.argv[1:2] == ["--instructions"]:
        bench_map_reduce_instructions()
    else:
        for case in CASES:
            case()
