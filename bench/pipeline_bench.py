"""Pipeline invocation against a hand-written LangGraph graph, and the nested fast path against the graph path."""

import asyncio
import statistics
import time
from typing import TypedDict

from langgraph.graph import END, START, StateGraph

from vorl_pipeline.pipeline.pipeline import Pipeline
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


def pipeline(length):
    return Pipeline([Increment(f"step_{index}") for index in range(length)], state_type=Counter)


async def per_call(call, expected):
    start = time.perf_counter()
    for _ in range(INVOCATIONS):
        result = await call({"count": 0})
    assert result == {"count": expected}, result
    return (time.perf_counter() - start) / INVOCATIONS


async def interleaved(ours, theirs, expected):
    await per_call(ours, expected)
    await per_call(theirs, expected)
    our_times, their_times = [], []
    for _ in range(ROUNDS):
        our_times.append(await per_call(ours, expected))
        their_times.append(await per_call(theirs, expected))
    return statistics.median(our_times), statistics.median(their_times)


def report(title, ours, theirs):
    print(f"{title:<58} {ours * 1e6:9.2f} us  vs {theirs * 1e6:9.2f} us  ratio {ours / theirs:5.2f}")


def bench_invoke():
    for length in (3, 20):
        app = hand_written(length)
        ours, theirs = asyncio.run(interleaved(pipeline(length).invoke, app.ainvoke, length))
        report(f"Pipeline.invoke of {length} steps vs hand-written LangGraph", ours, theirs)


def bench_nested_fast_path():
    child = pipeline(3)
    fast, graph = asyncio.run(interleaved(child._invoke_as_subgraph, child.invoke, 3))
    assert child._subgraph_eligibility.eligible
    report("nested pipeline of 3 steps: fast path vs graph path", fast, graph)


CASES = [bench_invoke, bench_nested_fast_path]

if __name__ == "__main__":
    for case in CASES:
        case()
