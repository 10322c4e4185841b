"""What the step and pipeline benchmarks share: a counting state, its step and node, a hand-written
LangGraph chain of that node, and side-by-side timing of two callables over the same work."""

import time
from typing import TypedDict

from langgraph.graph import END, START, StateGraph

from bench.pairing import ROUNDS, pair_async
from vorl_pipeline.steps.pipeline_step import BasePipelineStep

INVOCATIONS = 200


class Counter(TypedDict):
    count: int


class Increment(BasePipelineStep):
    async def execute(self, state, runtime, config=None):
        return {"count": state["count"] + 1}


async def increment(state):
    return {"count": state["count"] + 1}


def chain(length, node=increment, prefix="step"):
    """A graph of `length` nodes running `node` one after another, named `prefix`_0, `prefix`_1 and so on."""
    graph = StateGraph(Counter)
    previous = START
    for index in range(length):
        graph.add_node(f"{prefix}_{index}", node)
        graph.add_edge(previous, f"{prefix}_{index}")
        previous = f"{prefix}_{index}"
    graph.add_edge(previous, END)
    return graph


def hand_written(length):
    return chain(length).compile()


async def per_call(call, expected, state=None, calls=INVOCATIONS):
    """Seconds per `await call(state)` (default {"count": 0}), checking that the result is `expected`: a
    dictionary, or the count it holds."""
    state = {"count": 0} if state is None else state
    expected = expected if isinstance(expected, dict) else {"count": expected}
    start = time.perf_counter()
    for _ in range(calls):
        result = await call(dict(state))
    assert result == expected, result
    return (time.perf_counter() - start) / calls


async def interleaved(ours, theirs, expected, state=None, rounds=ROUNDS, calls=INVOCATIONS):
    """Pairs of seconds per call of `ours` and of `theirs` over interleaved rounds (see bench.pairing)."""
    return await pair_async(lambda call: per_call(call, expected, state, calls), ours, theirs, rounds)


def report(title, ours, theirs):
    print(f"{title:<58} {ours * 1e6:9.2f} us  vs {theirs * 1e6:9.2f} us  ratio {ours / theirs:5.2f}")
