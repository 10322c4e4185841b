"""An interrupt inside pipelines nested 1, 3 and 5 levels deep, answered: the resume of a thread that stopped at the
innermost pipeline's question, against the same nesting written with LangGraph's compiled subgraphs (each level a
graph whose one node is the compiled graph below it) resumed with `Command(resume=...)`, and against
`Command(resume=...)` on the pipeline's own compiled graph. Every thread is started (untimed) before its resume is
timed; the top level keeps its checkpoints in an InMemorySaver, the nested levels in the saver lent to them.

`--instructions` counts the instructions of a resume at each depth under valgrind instead, per side: the median of runs
that start COUNTED_RESUMES threads and resume them less runs that start as many and resume none, the collector off.
"""

import asyncio
import gc
import itertools
import os
import re
import statistics
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any, TypedDict

from langgraph.checkpoint.memory import InMemorySaver
from langgraph.graph import END, START, StateGraph
from langgraph.types import Command, interrupt

from bench.pairing import pair_async, report_times
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps.interrupt_step import InterruptStep
from vorl_pipeline.steps.subgraph_step import SubgraphStep

DEPTHS = (1, 3, 5)
RESUMES = 40  # per round
ROUNDS = 11
COUNTED_RESUMES = 20
COUNTED_REPEATS = 3
ANSWER = "yes"


class Asked(TypedDict, total=False):
    answer: Any


def nested_pipeline(depth):
    """A pipeline whose one step runs the level below it, `depth` levels down to a pipeline that asks."""
    inner = Pipeline([InterruptStep("ask", resume_value_map="answer")], state_type=Asked, name="level_0")
    for level in range(1, depth):
        inner = Pipeline([SubgraphStep(f"sub_{level}", inner)], state_type=Asked, name=f"level_{level}")
    return Pipeline([SubgraphStep(f"sub_{depth}", inner)], state_type=Asked, name=f"level_{depth}",
                    checkpointer=InMemorySaver())


async def ask(state):
    return {"answer": interrupt("Pipeline interrupted.")}


def compiled_subgraphs(depth):
    """The same nesting on LangGraph: each level's one node the compiled graph of the level below."""
    def level(name, node, checkpointer=None):
        graph = StateGraph(Asked)
        graph.add_node(name, node)
        graph.add_edge(START, name)
        graph.add_edge(name, END)
        return graph.compile(checkpointer=checkpointer)

    inner = level("ask", ask)
    for index in range(1, depth):
        inner = level(f"sub_{index}", inner)
    return level(f"sub_{depth}", inner, InMemorySaver())


class Side:
    """How one side starts a thread that stops at the question, and how it answers it."""

    def __init__(self, start, resume):
        self.start, self.resume = start, resume


def pipeline_side(depth):
    pipeline = nested_pipeline(depth)
    return Side(lambda thread: pipeline.invoke({}, thread_id=thread), lambda thread: pipeline.resume(thread, ANSWER))


def own_graph_side(depth):
    """`Command(resume=...)` on the pipeline's own compiled graph."""
    pipeline = nested_pipeline(depth)
    return Side(lambda thread: pipeline.invoke({}, thread_id=thread),
                lambda thread: pipeline.invoke(Command(resume=ANSWER), thread_id=thread))


def langgraph_side(depth):
    app = compiled_subgraphs(depth)

    def config(thread):
        return {"configurable": {"thread_id": thread}}

    return Side(lambda thread: app.ainvoke({}, config(thread)),
                lambda thread: app.ainvoke(Command(resume=ANSWER), config(thread)))


SIDES = {"pipeline": pipeline_side, "command": own_graph_side, "langgraph": langgraph_side}


THREADS = itertools.count()


async def started_threads(side, count):
    """`count` new threads stopped at the question (numbered, so that a counted run reads the same keys each time)."""
    threads = [f"thread-{next(THREADS)}" for _ in range(count)]
    for thread in threads:
        stopped = await side.start(thread)
        assert "__interrupt__" in stopped, stopped
    return threads


async def seconds_per_resume(side, count=RESUMES):
    threads = await started_threads(side, count)
    elapsed = 0.0
    for thread in threads:
        start = time.perf_counter()
        result = await side.resume(thread)
        elapsed += time.perf_counter() - start
        assert result == {"answer": ANSWER}, result
    return elapsed / count


async def paired(ours, theirs):
    return await pair_async(seconds_per_resume, ours, theirs, ROUNDS)


def bench_nested_resume():
    for depth in DEPTHS:
        pipeline, command, langgraph = (SIDES[name](depth) for name in ("pipeline", "command", "langgraph"))
        report_times(f"resume of an interrupt {depth} levels deep", asyncio.run(paired(pipeline, langgraph)),
                     "LangGraph subgraphs")
        report_times(f"  Command(resume=...) on the pipeline's graph, {depth} levels",
                     asyncio.run(paired(command, langgraph)), "LangGraph subgraphs")


def run_counted(side_name, depth, resumes):
    """The child of a counted run: a warm-up, then COUNTED_RESUMES threads started and `resumes` of them resumed, the
    collector off."""
    side = SIDES[side_name](depth)

    async def main():
        await seconds_per_resume(side, 5)
        gc.collect()
        gc.disable()
        threads = await started_threads(side, COUNTED_RESUMES)
        for thread in threads[:resumes]:
            await side.resume(thread)

    asyncio.run(main())


def counted_instructions(side_name, depth, resumes):
    command = ["setarch", "-R", "valgrind", "--tool=cachegrind", "--cache-sim=no", "--cachegrind-out-file=/dev/null",
               sys.executable, "-m", "bench.nested_resume_bench", "--count", side_name, str(depth), str(resumes)]
    done = subprocess.run(command, cwd=Path(__file__).resolve().parent.parent, capture_output=True, text=True,
                          env={**os.environ, "PYTHONHASHSEED": "0"}, check=True)
    return int(re.search(r"I\s+refs:\s+([\d,]+)", done.stderr).group(1).replace(",", ""))


def bench_instructions():
    runs = [(side, depth, resumes) for side in SIDES for depth in DEPTHS for resumes in (0, COUNTED_RESUMES)]
    with ThreadPoolExecutor(3) as pool:
        counts = list(pool.map(lambda run: counted_instructions(*run), runs * COUNTED_REPEATS))
    counted = {run: statistics.median(counts[index::len(runs)]) for index, run in enumerate(runs)}

    def per_resume(side, depth):
        return (counted[side, depth, COUNTED_RESUMES] - counted[side, depth, 0]) / COUNTED_RESUMES

    print(f"(instructions per resume; runs of {COUNTED_RESUMES} started threads resumed less runs resuming none, "
          f"the median of {COUNTED_REPEATS} runs each)")
    for depth in DEPTHS:
        theirs = per_resume("langgraph", depth)
        for side in ("pipeline", "command"):
            ours = per_resume(side, depth)
            print(f"{side}: resume {depth} levels deep {ours / 1e3:8.1f}k vs {theirs / 1e3:8.1f}k LangGraph subgraphs, "
                  f"ratio {ours / theirs:.3f}")


CASES = [bench_nested_resume]

if __name__ == "__main__":
    if sys.argv[1:2] == ["--count"]:
        run_counted(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif sys.argv[1:2] == ["--instructions"]:
        bench_instructions()
    else:
        bench_nested_resume()
