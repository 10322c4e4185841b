"""Fan-out: branches (squashed and expanded) and map calls that each sleep run at once, so a run takes about as
long as its slowest piece of work. Each case prints the wall time against that slowest piece (the aim is at most
1.1) and against the same fan-out written by hand with LangGraph's `Send`."""

import asyncio
import operator
import time
from typing import Annotated, Any, TypedDict

from langgraph.graph import END, START, StateGraph
from langgraph.types import Send

from bench.counting import report
from bench.pairing import pair_async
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
    """Median seconds per run of `ours` and of `theirs` (each a (call, state, check) triple), in interleaved rounds."""
    pairs = await pair_async(lambda side: per_call(*side), ours, theirs, ROUNDS)
    return pairs.our_median, pairs.their_median


def report_fan_out(title, ours, theirs):
    report(title, ours, theirs)
    print(f"{'':<58} wall / slowest piece of work: ours {ours / SLEEP:4.2f}, hand-written {theirs / SLEEP:4.2f}")


def bench_parallel_branches():
    expected = {f"b{index}": index for index in range(BRANCHES)}
    theirs = (hand_written_fan_out(BRANCHES).ainvoke, {}, lambda result: sorted(result["results"]) == list(range(BRANCHES)))
    for mode, squash in (("squashed", True), ("expanded", False)):
        step = ParallelStep("fan", [Sleep(index) for index in range(BRANCHES)], squash=squash)
        ours = (Pipeline([step], state_type=Branched).invoke, {}, lambda result: result == expected)
        report_fan_out(f"{BRANCHES} {mode} parallel branches sleeping {SLEEP * 1000:.0f} ms vs LangGraph Send",
                       *asyncio.run(interleaved(ours, theirs)))


def bench_map_reduce():
    step = MapReduceStep("map", "out", sleep_map, input_map={"i": "items"})
    pipeline = Pipeline([step], state_type=Mapped)
    expected = list(range(ITEMS))
    ours = (pipeline.invoke, {"items": expected}, lambda result: result["out"] == expected)
    theirs = (hand_written_fan_out(ITEMS).ainvoke, {}, lambda result: sorted(result["results"]) == expected)
    report_fan_out(f"map-reduce of {ITEMS} items sleeping {SLEEP * 1000:.0f} ms vs LangGraph Send",
                   *asyncio.run(interleaved(ours, theirs)))


LARGE = 100_000
PAIRED_ROUNDS = 15

Shared = TypedDict("Shared", {"docs": list, **{f"b{index}": int for index in range(BRANCHES)}}, total=False)


class CountDocs(BasePipelineStep):
    """Reads the shared list without declaring its inputs and writes only its own key."""

    def __init__(self, index):
        super().__init__(f"b{index}")

    @property
    def output_state_keys(self):
        return {self.name}

    async def execute(self, state, runtime, config=None):
        return {self.name: len(state["docs"])}


def hand_written_branches():
    def count(name):
        async def node(state):
            return {name: len(state["docs"])}
        return node

    graph = StateGraph(Shared)
    for index in range(BRANCHES):
        graph.add_node(f"b{index}", count(f"b{index}"))
        graph.add_edge(START, f"b{index}")
        graph.add_edge(f"b{index}", END)
    return graph.compile()


async def paired_ratios(ours, theirs):
    """Median of ours/theirs over interleaved rounds (see bench.pairing)."""
    return (await pair_async(lambda side: per_call(*side), ours, theirs, PAIRED_ROUNDS)).ratio


def bench_squashed_branches_share_unwritten_keys():
    state = {"docs": list(range(LARGE))}
    expected = {f"b{index}": LARGE for index in range(BRANCHES)}

    def check(result):
        return all(result[key] == value for key, value in expected.items())

    def squashed(**settings):
        step = ParallelStep("fan", [CountDocs(index) for index in range(BRANCHES)], squash=True, **settings)
        return (Pipeline([step], state_type=Shared).invoke, state, check)

    inferred, no_copies = squashed(), squashed(copy_keys=[])
    peer = (hand_written_branches().ainvoke, state, check)
    title = f"{BRANCHES} squashed branches over an unwritten {LARGE:,}-item list"
    against_no_copies = asyncio.run(paired_ratios(inferred, no_copies))
    against_peer = asyncio.run(paired_ratios(inferred, peer))
    print(f"{title}: median of {PAIRED_ROUNDS} paired ratios, inferred copy plan / copy_keys=[] "
          f"{against_no_copies:4.2f}, / hand-written LangGraph branches {against_peer:4.2f}")


CASES = [bench_parallel_branches, bench_map_reduce, bench_squashed_branches_share_unwritten_keys]

if __name__ == "__main__":
    for case in CASES:
        case()
