"""Fan-out: branches and map calls that each sleep run at once, so a run takes about as long as its
slowest piece of work. Each case prints the wall time against that slowest piece (the aim is at most
1.1) and against the same fan-out written by hand with LangGraph's `Send`."""

import asyncio
import operator
import statistics
import time
from typing import Annotated, Any, TypedDict

from langgraph.graph import END, START, StateGraph
from langgraph.types import Send

from bench.counting import report
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps.map_reduce_step import MapReduceStep
from vorl_pipeline.steps.parallel_step import ParallelStep
from vorl_pipeline.steps.pipeline_step import BasePipelineStep

SLEEP = 0.05
ROUNDS = 7
INVOCATIONS = 5
BRANCHES = 10
ITEMS = 100

Branched = TypedDict("Branched", {f"b{index}": int for index in range(BRANCHES)}, total=False)


class Mapped(TypedDict, total=False):
    items: list
    out: list


class Sleep(BasePipelineStep):
    def __init__(self, index):
        super().__init__(f"b{index}")
        self.index = index

    async def execute(self, state, runtime, config=None):
        await asyncio.sleep(SLEEP)
        return {self.name: self.index}


async def sleep_map(item):
    await asyncio.sleep(SLEEP)
    return item["i"]


class Fanned(TypedDict, total=False):
    results: Annotated[list, operator.add]


def hand_written_fan_out(count):
    async def work(task):
        await asyncio.sleep(SLEEP)
        return {"results": [task["i"]]}

    graph = StateGraph(Fanned)
    graph.add_node("work", work)
    graph.add_conditional_edges(START, lambda state: [Send("work", {"i": i}) for i in range(count)], ["work"])
    graph.add_edge("work", END)
    return graph.compile()


async def per_call(call, state, check):
    start = time.perf_counter()
    for _ in range(INVOCATIONS):
        result = await call(dict(state))
    assert check(result), result
    return (time.perf_counter() - start) / INVOCATIONS


async def interleaved(ours, theirs):
    """Median seconds per run of `ours` and of `theirs` (each a (call, state, check) triple), in alternating rounds."""
    await per_call(*ours)
    await per_call(*theirs)
    our_times, their_times = [], []
    for _ in range(ROUNDS):
        our_times.append(await per_call(*ours))
        their_times.append(await per_call(*theirs))
    return statistics.median(our_times), statistics.median(their_times)


def report_fan_out(title, ours, theirs):
    report(title, ours, theirs)
    print(f"{'':<58} wall / slowest piece of work: ours {ours / SLEEP:4.2f}, hand-written {theirs / SLEEP:4.2f}")


def bench_parallel_branches():
    pipeline = Pipeline([ParallelStep("fan", [Sleep(index) for index in range(BRANCHES)])], state_type=Branched)
    expected = {f"b{index}": index for index in range(BRANCHES)}
    ours = (pipeline.invoke, {}, lambda result: result == expected)
    theirs = (hand_written_fan_out(BRANCHES).ainvoke, {}, lambda result: sorted(result["results"]) == list(range(BRANCHES)))
    report_fan_out(f"{BRANCHES} parallel branches sleeping {SLEEP * 1000:.0f} ms vs LangGraph Send",
                   *asyncio.run(interleaved(ours, theirs)))


def bench_map_reduce():
    step = MapReduceStep("map", "out", sleep_map, input_map={"i": "items"})
    pipeline = Pipeline([step], state_type=Mapped)
    expected = list(range(ITEMS))
    ours = (pipeline.invoke, {"items": expected}, lambda result: result["out"] == expected)
    theirs = (hand_written_fan_out(ITEMS).ainvoke, {}, lambda result: sorted(result["results"]) == expected)
    report_fan_out(f"map-reduce of {ITEMS} items sleeping {SLEEP * 1000:.0f} ms vs LangGraph Send",
                   *asyncio.run(interleaved(ours, theirs)))


CASES = [bench_parallel_branches, bench_map_reduce]

if __name__ == "__main__":
    for case in CASES:
        case()
