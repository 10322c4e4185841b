"""The fixed cost of `Pipeline.invoke`: against its own compiled graph called the same way, and the nested
fast path against the graph path."""

import asyncio

from bench.counting import Counter, Increment, interleaved
from bench.pairing import report_times
from vorl_pipeline.pipeline.pipeline import Pipeline


def pipeline(length):
    return Pipeline([Increment(f"step_{index}") for index in range(length)], state_type=Counter)


def bench_invoke_over_own_graph():
    for length in (1, 20):
        ours = pipeline(length)
        app = ours._ensure_app_compiled()
        pairs = asyncio.run(interleaved(ours.invoke, app.ainvoke, length))
        report_times(f"Pipeline.invoke of {length} steps vs its compiled graph's ainvoke", pairs, "graph")
        print(f"{'':<62} fixed cost of invoke: {pairs.difference * 1e6:6.1f} us")


def bench_nested_fast_path():
    child = pipeline(3)
    pairs = asyncio.run(interleaved(child._invoke_as_subgraph, child.invoke, 3))
    assert child._subgraph_eligibility.eligible
    report_times("nested pipeline of 3 steps: fast path vs graph path", pairs, "graph path")


CASES = [bench_invoke_over_own_graph, bench_nested_fast_path]

if __name__ == "__main__":
    for case in CASES:
        case()
