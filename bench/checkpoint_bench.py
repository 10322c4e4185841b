"""DataStoreSaver over an SQLite file against LangGraph's in-memory saver, and reading the latest
checkpoint of a long thread against a short one."""

import asyncio
import itertools
import statistics
import tempfile
import time
from pathlib import Path

from langgraph.checkpoint.base import empty_checkpoint
from langgraph.checkpoint.memory import InMemorySaver

from bench.counting import Counter, Increment, report
from vorl_datastore import SQLiteDataStore
from vorl_pipeline.pipeline.checkpoint import DataStoreSaver
from vorl_pipeline.pipeline.pipeline import Pipeline

ROUNDS = 5
threads = itertools.count()


async def per_call(call, repeat):
    start = time.perf_counter()
    for _ in range(repeat):
        await call()
    return (time.perf_counter() - start) / repeat


async def side_by_side(ours, theirs, repeat):
    await per_call(ours, 2)
    await per_call(theirs, 2)
    our_times, their_times = [], []
    for _ in range(ROUNDS):
        our_times.append(await per_call(ours, repeat))
        their_times.append(await per_call(theirs, repeat))
    return statistics.median(our_times), statistics.median(their_times)


def run_of(pipeline):
    async def run():
        result = await pipeline.invoke({"count": 0}, thread_id=f"run-{next(threads)}")
        assert result == {"count": 20}, result

    return run


async def fill(saver, thread, count):
    parent = None
    for number in range(count):
        made = empty_checkpoint()
        made["id"] = f"{number:08d}"
        configurable = {"thread_id": thread, "checkpoint_ns": ""}
        if parent:
            configurable["checkpoint_id"] = parent
        parent = (await saver.aput({"configurable": configurable}, made, {"step": number}, {}))["configurable"][
            "checkpoint_id"
        ]


def latest_of(saver, thread):
    async def read():
        assert await saver.aget_tuple({"configurable": {"thread_id": thread}}) is not None

    return read


def bench_sqlite_saver_run():
    with tempfile.TemporaryDirectory() as folder:
        store = SQLiteDataStore(Path(folder) / "bench.db")
        steps = [Increment(f"step_{index}") for index in range(20)]
        ours = Pipeline(steps, state_type=Counter, checkpointer=store)
        theirs = Pipeline(steps, state_type=Counter, checkpointer=InMemorySaver())
        mine, memory = asyncio.run(side_by_side(run_of(ours), run_of(theirs), 10))
        report("20-step run: DataStoreSaver on SQLite vs InMemorySaver", mine, memory)
        store.close()


def bench_latest_checkpoint_of_long_thread():
    async def measure(saver):
        await fill(saver, "long", 1000)
        await fill(saver, "short", 10)
        return await side_by_side(latest_of(saver, "long"), latest_of(saver, "short"), 200)

    with tempfile.TemporaryDirectory() as folder:
        store = SQLiteDataStore(Path(folder) / "bench.db")
        long, short = asyncio.run(measure(DataStoreSaver(store)))
        report("latest checkpoint on SQLite: 1,000 vs 10 in the thread", long, short)
        store.close()


CASES = [bench_sqlite_saver_run, bench_latest_checkpoint_of_long_thread]

if __name__ == "__main__":
    for case in CASES:
        case()
