"""Pipeline invocation against a hand-written LangGraph graph, and the nested fast path against the graph path."""

import asyncio

from bench.counting import Counter, Increment, hand_written, interleaved, report
from vorl_pipeline.pipeline.pipeline import Pipeline


def pipeline(length):
    return Pipeline([Increment(f"step_{index}") for index in range(length)], state_type=Counter)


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
