"""Step node overhead: a chain of trivial steps against the same chain of plain LangGraph nodes."""

import asyncio

from langgraph.graph import END, START, StateGraph

from bench.counting import Counter, Increment, hand_written, interleaved, report

CHAIN_LENGTH = 20


def step_chain():
    graph = StateGraph(Counter)
    endpoints = [START]
    for index in range(CHAIN_LENGTH):
        endpoints = Increment(f"step_{index}").add_to_graph(graph, endpoints)
    graph.add_edge(endpoints[0], END)
    return graph.compile()


def bench_step_chain():
    ours, theirs = asyncio.run(interleaved(step_chain().ainvoke, hand_written(CHAIN_LENGTH).ainvoke, CHAIN_LENGTH))
    report(f"chain of {CHAIN_LENGTH} steps vs hand-written LangGraph nodes (per ainvoke)", ours, theirs)


CASES = [bench_step_chain]

if __name__ == "__main__":
    bench_step_chain()
