"""`Pipeline.resume` against `invoke(Command(resume=...))` on the same pipeline: a thread of 10, 1,000 and 5,000
checkpoints that waits at a question, answered on InMemorySaver, AsyncSqliteSaver and DataStoreSaver over the
SQLite store. `resume` checks the thread before it hands the answer on (steps this pipeline does not have,
nothing pending), so the figure is what those checks cost over the graph's own resume.

Each measured resume is of a thread that has just asked: a thread of 10 checkpoints is made anew for it (eight
plain checkpoints, then a run up to the question), a longer one asks again, so it grows by five checkpoints a
resume, alike on both sides. Only the resume is timed. Each figure is the median, over paired rounds in which
the two sides take turns going first, of the ratio of their mean times. DataStoreSaver runs fewer rounds: the
SQLite stand-in store's reads scan every record the bench makes.
"""

import asyncio
import contextlib
import itertools
import tempfile
import time
from pathlib import Path
from typing import TypedDict

from langgraph.checkpoint.memory import InMemorySaver
from langgraph.checkpoint.sqlite.aio import AsyncSqliteSaver
from langgraph.types import Command

from bench.checkpoint_bench import fill
from bench.counting import Increment
from bench.pairing import pair_async
from vorl_datastore import SQLiteDataStore
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps import interrupt

ROUNDS = 21
REPEAT = 8
SAVERS = {"InMemorySaver": (ROUNDS, REPEAT), "AsyncSqliteSaver": (ROUNDS, REPEAT), "DataStoreSaver": (11, 4)}
LENGTHS = (10, 1000, 5000)
SHORT = 10
threads = itertools.count()


class Asking(TypedDict, total=False):
    count: int
    answer: str


def asking_pipeline(saver):
    return Pipeline([Increment("before"), interrupt("answer?", resume_value_map="answer", name="ask"),
                     Increment("after")], state_type=Asking, checkpointer=saver)


class Side:
    """Threads of one length that have just asked, and the resume of one."""

    def __init__(self, pipeline, length, resume, repeat):
        self.pipeline, self.length, self.resume, self.repeat, self.thread = pipeline, length, resume, repeat, None

    async def asked(self):
        if self.length == SHORT or self.thread is None:
            self.thread = f"t{next(threads)}"
            await fill(self.pipeline.checkpointer, self.thread, self.length - 2)
        asked = await self.pipeline.invoke({"count": 0}, thread_id=self.thread)
        assert "__interrupt__" in asked, asked
        return self.thread

    async def timed(self):
        """Mean seconds of `repeat` resumes, each of a thread that has just asked."""
        total = 0.0
        for _ in range(self.repeat):
            thread = await self.asked()
            start = time.perf_counter()
            result = await self.resume(self.pipeline, thread)
            total += time.perf_counter() - start
            assert result == {"count": 2, "answer": "yes"}, result
        return total / self.repeat


async def by_resume(pipeline, thread):
    return await pipeline.resume(thread, "yes")


async def by_command(pipeline, thread):
    return await pipeline.invoke(Command(resume="yes"), thread_id=thread)


@contextlib.asynccontextmanager
async def opened(kind, folder):
    if kind == "InMemorySaver":
        yield InMemorySaver()
    elif kind == "AsyncSqliteSaver":
        async with AsyncSqliteSaver.from_conn_string(str(folder / "langgraph.db")) as saver:
            yield saver
    else:
        store = SQLiteDataStore(folder / "store.db")
        yield store
        store.close()


async def main(folder):
    for kind, (rounds, repeat) in SAVERS.items():
        async with opened(kind, folder) as saver:
            pipeline = asking_pipeline(saver)
            for length in LENGTHS:
                ours, theirs = Side(pipeline, length, by_resume, repeat), Side(pipeline, length, by_command, repeat)
                pairs = await pair_async(Side.timed, ours, theirs, rounds)
                print(f"resume vs invoke(Command(resume=...)), {kind}, {length:,} checkpoints: "
                      f"{pairs.our_median * 1e3:8.3f} ms vs {pairs.their_median * 1e3:8.3f} ms  "
                      f"ratio {pairs.ratio:5.3f}  ({pairs.rounds} paired rounds of {repeat})")


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as directory:
        asyncio.run(main(Path(directory)))
