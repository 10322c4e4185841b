"""Step node overhead: a chain of trivial steps against the same chain of plain LangGraph nodes."""

import asyncio
import statistics
import time
from typing import TypedDict

from langgraph.graph import END, START, StateGraph

from vorl_pipeline.steps.pipeline_step import BasePipelineStep

CHAIN_LENGTH = 20
ROUNDS = 9
INVOCATIONS = 200


class Counter(TypedDict):
    count: int


class Increment(BasePipelineStep):
    async def execute(self, state, runtime, config=None):
        return {"count": state["count"] + 1}


async def increment(state):
    return {"count": state["count"] + 1}


def step_chain():
    graph = StateGraph(Counter)
    endpoints = [START]
    for index in range(CHAIN_LENGTH):
        endpoints = Increment(f"step_{index}").add_to_graph(graph, endpoints)
    graph.add_edge(endpoints[0], END)
    return graph.compile()


def hand_written_chain():
    graph = StateGraph(Counter)
    previous = START
    for index in range(CHAIN_LENGTH):
        graph.add_node(f"step_{index}", increment)
        graph.add_edge(previous, f"step_{index}")
        previous = f"step_{index}"
    graph.add_edge(previous, END)
    return graph.compile()


async def time_invocations(app):
    start = time.perf_counter()
    for _ in range(INVOCATIONS):
        result = await app.ainvoke({"count": 0})
    assert result == {"count": CHAIN_LENGTH}
    return (time.perf_counter() - start) / INVOCATIONS


async def interleaved(ours, theirs):
    await time_invocations(ours)
    await time_invocations(theirs)
    our_times, their_times = [], []
    for _ in range(ROUNDS):
        our_times.append(await time_invocations(ours))
        their_times.append(await time_invocations(theirs))
    return statistics.median(our_times), statistics.median(their_times)


def bench_step_chain():
    ours, theirs = asyncio.run(interleaved(step_chain(), hand_written_chain()))
    title = f"chain of {CHAIN_LENGTH} steps vs hand-written LangGraph nodes (per ainvoke)"
    print(f"{title:<58} {ours * 1e6:9.2f} us  vs {theirs * 1e6:9.2f} us  ratio {ours / theirs:5.2f}")


CASES = [bench_step_chain]

if __name__ == "__main__":
    bench_step_chain()
