"""What the step and pipeline benchmarks share: a counting state, its step and node, a hand-written
LangGraph chain of that node, and side-by-side timing of two callables over the same work."""

import statistics
import time
from typing import TypedDict

from langgraph.graph import END, START, StateGraph

from vorl_pipeline.steps.pipeline_step import BasePipelineStep

ROUNDS = 9
INVOCATIONS = 200


class Counter(TypedDict):
    count: int


class Increment(BasePipelineStep):
    async def execute(self, state, runtime, config=None):
        return {"count": state["count"] + 1}


async def increment(state):
    return {"count": state["count"] + 1}


def hand_written(length):
    graph = StateGraph(Counter)
    previous = START
    for index in range(length):
        graph.add_node(f"step_{index}", increment)
        graph.add_edge(previous, f"step_{index}")
        previous = f"step_{index}"
    graph.add_edge(previous, END)
    return graph.compile()


async def per_call(call, expected):
    """Seconds per `await call({"count": 0})`, checking that the count reaches `expected`."""
    start = time.perf_counter()
    for _ in range(INVOCATIONS):
        result = await call({"count": 0})
    assert result == {"count": expected}, result
    return (time.perf_counter() - start) / INVOCATIONS


async def interleaved(ours, theirs, expected):
    """Median seconds per call of `ours` and of `theirs`, timed in alternating rounds after a warm-up."""
    await per_call(ours, expected)
    await per_call(theirs, expected)
    our_times, their_times = [], []
    for _ in range(ROUNDS):
        our_times.append(await per_call(ours, expected))
        their_times.append(await per_call(theirs, expected))
    return statistics.median(our_times), statistics.median(their_times)


def report(title, ours, theirs):
    print(f"{title:<58} {ours * 1e6:9.2f} us  vs {theirs * 1e6:9.2f} us  ratio {ours / theirs:5.2f}")
