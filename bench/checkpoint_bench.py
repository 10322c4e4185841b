"""DataStoreSaver against LangGraph's savers doing the same work.

Over an SQLite file, against AsyncSqliteSaver: reading the latest checkpoint of threads of every length, each
while another thread was written last and once as the thread written last, listings with a limit, with and
without a metadata filter, whole listings with a filter (which read the whole thread: one checkpoint of it met,
and a fifth of them), and a pipeline run. Each figure is the median, over interleaved rounds, of the
ratio of paired timings.

Then 200 conversations at once (five turns of a five-step pipeline each, every turn reading its thread's
latest checkpoint) on InMemorySaver, AsyncSqliteSaver and DataStoreSaver over both data stores: the median
seconds over rounds that run every saver once, in an order that turns from round to round, and the median
of each round's ratio to DataStoreSaver over the SQLite store.
"""

import asyncio
import itertools
import statistics
import tempfile
import time
from pathlib import Path

from langgraph.checkpoint.base import empty_checkpoint
from langgraph.checkpoint.memory import InMemorySaver
from langgraph.checkpoint.sqlite.aio import AsyncSqliteSaver

from bench.counting import Counter, Increment
from bench.pairing import pair_async
from vorl_datastore import InMemoryDataStore, SQLiteDataStore
from vorl_pipeline.pipeline.checkpoint import DataStoreSaver
from vorl_pipeline.pipeline.pipeline import Pipeline

ROUNDS = 15
REPEAT = 100
THREAD_LENGTHS = (10, 1000, 3000, 5000)
CONCURRENT_THREADS = 200
TURNS = 5
CONCURRENT_ROUNDS = 3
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
    print(f"{title:<72} {first * 1e6:9.1f} us vs {second * 1e6:9.1f} us  ratio {ratio:5.2f}  ({ROUNDS} rounds)")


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


def listing_of(saver, thread, limit, expected=None, **filter):
    """A listing of `thread` (all of it when `limit` is None), which yields `expected` tuples (`limit` by default)."""
    async def listing():
        config = {"configurable": {"thread_id": thread}}
        found = [item async for item in saver.alist(config, filter=filter or None, limit=limit)]
        assert len(found) == (limit if expected is None else expected)

    return listing


def run_of(pipeline):
    async def run():
        result = await pipeline.invoke({"count": 0}, thread_id=f"run-{next(threads)}")
        assert result == {"count": 20}, result

    return run


async def against_sqlite_saver(folder):
    store = SQLiteDataStore(folder / "store.db")
    ours = DataStoreSaver(store)
    async with AsyncSqliteSaver.from_conn_string(str(folder / "langgraph.db")) as theirs:
        for saver in (ours, theirs):
            for length in THREAD_LENGTHS:
                await fill(saver, f"t{length}", length)
            await fill(saver, "written last", 1)
            await latest_of(saver, "written last")()  # builds what the saver's reads need, outside the rounds
        for length in THREAD_LENGTHS:
            report(f"latest checkpoint of {length:,} (another written last): ours vs AsyncSqliteSaver",
                   *await paired(latest_of(ours, f"t{length}"), latest_of(theirs, f"t{length}")))
        for length in THREAD_LENGTHS[1:]:
            report(f"alist(filter: one checkpoint) over {length:,}: ours vs AsyncSqliteSaver",
                   *await paired(listing_of(ours, f"t{length}", None, 1, step=7),
                                 listing_of(theirs, f"t{length}", None, 1, step=7), 20))
            rare = (length + 4) // 5
            report(f"alist(filter: a fifth) over {length:,}: ours vs AsyncSqliteSaver",
                   *await paired(listing_of(ours, f"t{length}", None, rare, kind="rare"),
                                 listing_of(theirs, f"t{length}", None, rare, kind="rare"), 2))
        longest = THREAD_LENGTHS[-1]
        for saver in (ours, theirs):
            await fill(saver, f"t{longest}", 1)  # one more checkpoint: the longest thread is written last
        report(f"latest checkpoint of {longest + 1:,}, written last: ours vs AsyncSqliteSaver",
               *await paired(latest_of(ours, f"t{longest}"), latest_of(theirs, f"t{longest}")))
        for length in (1000, 5000):
            report(f"alist(limit=10) over {length:,}: ours vs AsyncSqliteSaver",
                   *await paired(listing_of(ours, f"t{length}", 10), listing_of(theirs, f"t{length}", 10)))
            report(f"alist(filter, limit=1) over {length:,}: ours vs AsyncSqliteSaver",
                   *await paired(listing_of(ours, f"t{length}", 1, kind="rare"),
                                 listing_of(theirs, f"t{length}", 1, kind="rare")))
        steps = [Increment(f"step_{index}") for index in range(20)]
        report("20-step run: ours vs AsyncSqliteSaver",
               *await paired(run_of(Pipeline(steps, state_type=Counter, checkpointer=store)),
                             run_of(Pipeline(steps, state_type=Counter, checkpointer=theirs)), 5))
    store.close()


async def conversations(checkpointer, count):
    """Seconds `count` conversations of TURNS turns each take at once."""
    pipeline = Pipeline([Increment(f"step_{index}") for index in range(5)], state_type=Counter, checkpointer=checkpointer)
    prefix = f"conversation-{next(threads)}"

    async def conversation(thread):
        for _ in range(TURNS):
            assert await pipeline.invoke({"count": 0}, thread_id=thread) == {"count": 5}

    start = time.perf_counter()
    await asyncio.gather(*(conversation(f"{prefix}-{number}") for number in range(count)))
    return time.perf_counter() - start


async def concurrent_runs(folder):
    files = itertools.count()

    async def on_sqlite_saver(count):
        async with AsyncSqliteSaver.from_conn_string(str(folder / f"saver-{next(files)}.db")) as saver:
            return await conversations(saver, count)

    async def on_sqlite_store(count):
        store = SQLiteDataStore(folder / f"store-{next(files)}.db")
        try:
            return await conversations(store, count)
        finally:
            store.close()

    savers = {
        "InMemorySaver": lambda count: conversations(InMemorySaver(), count),
        "AsyncSqliteSaver": on_sqlite_saver,
        "DataStoreSaver over InMemoryDataStore": lambda count: conversations(InMemoryDataStore(), count),
        "DataStoreSaver over SQLiteDataStore": on_sqlite_store,
    }
    names = list(savers)
    for name in names:
        await savers[name](10)  # warm-up
    seconds = {name: [] for name in names}
    for round_number in range(CONCURRENT_ROUNDS):
        for name in names[round_number % len(names):] + names[: round_number % len(names)]:
            seconds[name].append(await savers[name](CONCURRENT_THREADS))
    reference = seconds["DataStoreSaver over SQLiteDataStore"]
    for name in names:
        ratio = statistics.median(ours / theirs for ours, theirs in zip(seconds[name], reference))
        print(f"{CONCURRENT_THREADS} concurrent conversations on {name:<38} {statistics.median(seconds[name]):7.2f} s"
              f"  ratio to DataStoreSaver over SQLite {ratio:5.2f}  ({CONCURRENT_ROUNDS} rounds)")


async def main(folder):
    await against_sqlite_saver(folder)
    await concurrent_runs(folder)


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as directory:
        asyncio.run(main(Path(directory)))
