"""Step node overhead: a chain of trivial steps added to a graph by hand against the same chain of plain
LangGraph nodes, both compiled and invoked the same way."""

import asyncio

from langgraph.graph import END, START, StateGraph

from bench.counting import Counter, Increment, hand_written, interleaved
from bench.pairing import report_times

CHAIN_LENGTH = 20


def step_chain():
    graph = StateGraph(Counter)
    endpoints = [START]
    for index in range(CHAIN_LENGTH):
        endpoints = Increment(f"step_{index}").add_to_graph(graph, endpoints)
    graph.add_edge(endpoints[0], END)
    return graph.compile()


def bench_step_chain():
    pairs = asyncio.run(interleaved(step_chain().ainvoke, hand_written(CHAIN_LENGTH).ainvoke, CHAIN_LENGTH))
    report_times(f"graph of {CHAIN_LENGTH} step nodes vs hand-written LangGraph nodes", pairs, "LangGraph")
    print(f"{'':<62} per node beyond LangGraph: {pairs.difference / CHAIN_LENGTH * 1e6:6.2f} us")


CASES = [bench_step_chain]

if __name__ == "__main__":
    bench_step_chain()
