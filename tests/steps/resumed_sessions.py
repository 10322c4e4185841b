"""The savers a run and its resumes use, and a loop that answers each question the run asks."""

import contextlib

import pytest
from langgraph.checkpoint.memory import InMemorySaver
from langgraph.checkpoint.sqlite.aio import AsyncSqliteSaver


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
