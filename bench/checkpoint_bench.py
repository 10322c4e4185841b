"""DataStoreSaver over an SQLite file against LangGraph's AsyncSqliteSaver doing the same work: reading the
latest checkpoint of a short and of a long thread, a filtered listing of one checkpoint, and a pipeline
run. Each figure is the median, over interleaved rounds, of the ratio of paired timings."""

import asyncio
import itertools
import tempfile
import time
from pathlib import Path

from langgraph.checkpoint.base import empty_checkpoint
from langgraph.checkpoint.sqlite.aio import AsyncSqliteSaver

from bench.counting import Counter, Increment
from bench.pairing import pair_async
from vorl_datastore import SQLiteDataStore
from vorl_pipeline.pipeline.checkpoint import DataStoreSaver
from vorl_pipeline.pipeline.pipeline import Pipeline

ROUNDS = 15
REPEAT = 100
threads = itertools.count()


async def per_call(call, repeat=REPEAT):
    start = time.perf_counter()
    for _ in range(repeat):
        await call()
    return (time.perf_counter() - start) / repeat


async def paired(first, second, repeat=REPEAT):
    """(median seconds of `first`, of `second`, median of their paired ratios) over interleaved rounds."""
    pairs = await pair_async(lambda call: per_call(call, repeat), first, second, ROUNDS)
    return pairs.our_median, pairs.their_median, pairs.ratio


def report(title, first, second, ratio):
    print(f"{title:<66} {first * 1e6:9.1f} us vs {second * 1e6:9.1f} us  ratio {ratio:5.2f}  ({ROUNDS} rounds)")


async def fill(saver, thread, count):
    """`count` checkpoints of one thread, each following the previous one, every fifth of kind "rare"."""
    parent = None
    for number in range(count):
        made = empty_checkpoint()
        configurable = {"thread_id": thread, "checkpoint_ns": ""}
        if parent:
            configurable["checkpoint_id"] = parent
        metadata = {"step": number, "kind": "rare" if number % 5 == 0 else "plain"}
        written = await saver.aput({"configurable": configurable}, made, metadata, {})
        parent = written["configurable"]["checkpoint_id"]


def latest_of(saver, thread):
    async def read():
        assert await saver.aget_tuple({"configurable": {"thread_id": thread}}) is not None

    return read


def one_rare_of(saver, thread):
    async def listing():
        found = [item async for item in saver.alist({"configurable": {"thread_id": thread}}, filter={"kind": "rare"}, limit=1)]
        assert len(found) == 1

    return listing


def run_of(pipeline):
    async def run():
        result = await pipeline.invoke({"count": 0}, thread_id=f"run-{next(threads)}")
        assert result == {"count": 20}, result

    return run


async def main(folder):
    store = SQLiteDataStore(folder / "store.db")
    ours = DataStoreSaver(store)
    async with AsyncSqliteSaver.from_conn_string(str(folder / "langgraph.db")) as theirs:
        for saver in (ours, theirs):
            await fill(saver, "short", 10)
            await fill(saver, "long", 1000)
        for thread in ("short", "long"):
            report(f"latest checkpoint of {thread} thread: DataStoreSaver vs AsyncSqliteSaver",
                   *await paired(latest_of(ours, thread), latest_of(theirs, thread)))
        report("DataStoreSaver latest checkpoint: 1,000 vs 10 in the thread",
               *await paired(latest_of(ours, "long"), latest_of(ours, "short")))
        report("filtered limit=1 listing over 1,000: DataStoreSaver vs AsyncSqliteSaver",
               *await paired(one_rare_of(ours, "long"), one_rare_of(theirs, "long")))
        steps = [Increment(f"step_{index}") for index in range(20)]
        report("20-step run: DataStoreSaver vs AsyncSqliteSaver",
               *await paired(run_of(Pipeline(steps, state_type=Counter, checkpointer=store)),
                             run_of(Pipeline(steps, state_type=Counter, checkpointer=theirs)), 5))
    store.close()


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as directory:
        asyncio.run(main(Path(directory)))
