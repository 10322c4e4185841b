"""The savers a run and its resumes use, a loop that answers each question the run asks, and members of a gathering
that ask out of turn."""

import asyncio
import collections
import contextlib
import time

import pytest
from langgraph.checkpoint.memory import InMemorySaver
from langgraph.checkpoint.sqlite.aio import AsyncSqliteSaver
from langgraph.types import interrupt


class LateFirst:
    """The members of a gathering (by key, in member order) asking by interrupt(), their starts counted over a
    thread's runs: the later ones ask at once, the first only once all the others have started in the current run,
    so the later ones ask out of turn in every run. Sync members may run in threads. In a run where some other
    member does not start, the first asks after LOOKS looks, each a pause of a millisecond that lets the others
    run: a count of its own steps, so a loaded machine slows it as much as the members it waits for."""

    LOOKS = 5000

    def __init__(self, members):
        self.members, self.starts, self.started = list(members), collections.Counter(), set()

    def new_run(self):
        self.started = set()

    def _start(self, member):
        self.starts[member] += 1
        self.started.add(member)

    def _waits(self, member):
        return member == self.members[0] and not set(self.members[1:]) <= self.started

    def ask(self, member, question):
        self._start(member)
        for _ in range(self.LOOKS):
            if not self._waits(member):
                break
            time.sleep(0.001)
        return interrupt(question)

    async def ask_async(self, member, question):
        self._start(member)
        for _ in range(self.LOOKS):
            if not self._waits(member):
                break
            await asyncio.sleep(0.001)
        return interrupt(question)


@contextlib.asynccontextmanager
async def opened(kind, path):
    if kind == "memory":
        yield InMemorySaver()
    else:
        async with AsyncSqliteSaver.from_conn_string(str(path)) as saver:
            yield saver


class Sessions:
    """The savers a run and its resumes use: one in-memory saver, one SQLite saver, or a new SQLite saver (and
    new pipeline objects) for every resume, as after a restart of the process."""

    def __init__(self, kind, path):
        self.kind, self.path, self.stack, self.saver = kind, path, contextlib.AsyncExitStack(), None

    async def next(self):
        if self.saver is None or self.kind == "sqlite-restart":
            await self.stack.aclose()
            self.saver = await self.stack.enter_async_context(opened(self.kind, self.path))
        return self.saver

    async def close(self):
        await self.stack.aclose()


@pytest.fixture(params=["memory", "sqlite", "sqlite-restart"])
async def sessions(request, tmp_path):
    opened_sessions = Sessions(request.param, tmp_path / "checkpoints.db")
    yield opened_sessions
    await opened_sessions.close()


async def run_answering(sessions, build, answers, inputs=None, by_id=False):
    """Runs the pipeline `build(saver)` makes on thread "t", answering each question from `answers` (a dict by
    question, or a function of the question and how many were asked before it); the questions asked and the
    final state. Several questions pending at once are answered together, by a map of their ids; a single one
    by its plain value, or by a map of its id when `by_id` is set."""
    saver = await sessions.next()
    result = await build(saver).invoke(inputs or {"trail": []}, thread_id="t")
    asked = []
    while "__interrupt__" in result and len(asked) < 6:
        pending = result["__interrupt__"]
        replies = {}
        for question in pending:
            replies[question.id] = answers(question.value, len(asked)) if callable(answers) else answers[question.value]
            asked.append(question.value)
        saver = await sessions.next()
        result = await build(saver).resume("t", replies if by_id or len(pending) > 1 else replies[pending[0].id])
    return asked, result
