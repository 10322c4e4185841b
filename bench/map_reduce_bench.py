"""Map-reduce machinery: a `map_reduce` step whose map function does next to nothing, paired against one step that
gathers the same items itself (`ensure_future` + `wait`, with the same semaphore, and with plain `asyncio.gather`),
so that the figure is the cost of the step's own per-item work. Prints the median of the paired ratios."""

import asyncio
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


def bench_map_reduce_machinery():
    for items in (10, 100, 1000):
        state = {"items": list(range(items))}
        expected = {**state, "out": [value * 2 for value in range(items)]}
        calls = max(1, INVOCATIONS * 100 // items)
        peers = (
            ("ensure_future + wait + semaphore", MapReduceStep("map", "out", double, input_map={"i": "items"},
                                                                max_concurrency=BOUND), SemaphoreGather("map")),
            ("asyncio.gather", MapReduceStep("map", "out", double, input_map={"i": "items"}), PlainGather("map")),
        )
        for peer, ours, theirs in peers:
            pairs = asyncio.run(pair_async(lambda call: per_call(call, expected, state, calls),
                                           pipeline(ours), pipeline(theirs), ROUNDS))
            report_times(f"map_reduce of {items} items vs a step with {peer}", pairs, "peer")


CASES = [bench_map_reduce_machinery]

if __name__ == "__main__":
    for case in CASES:
        case()
