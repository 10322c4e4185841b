"""Pipelines and steps shared by the checkpoint tests and the worker processes they start."""

import asyncio
import inspect
import json
import os
import sys
from pathlib import Path
from typing import TypedDict

import vorl_datastore.core.filters
from pydantic import BaseModel
from vorl_datastore import InMemoryDataStore, QueryOptions

from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps.interrupt_step import InterruptStep
from vorl_pipeline.steps.pipeline_step import BasePipelineStep

HERE = Path(__file__).resolve().parent


class State(TypedDict, total=False):
    x: int
    answer: str
    done: bool
    s1: int
    s2: int
    s3: int
    s4: int


class FuncStep(BasePipelineStep):
    """A step whose update is `func(state)` (sync or async)."""

    def __init__(self, name, func):
        super().__init__(name)
        self.func = func

    async def execute(self, state, runtime, config=None):
        result = self.func(state)
        return await result if inspect.isawaitable(result) else result


def asking_pipeline(checkpointer):
    """x + 1, then an interrupt step asking for the answer, then done."""
    return Pipeline(
        [
            FuncStep("add", lambda state: {"x": state.get("x", 0) + 1}),
            InterruptStep("ask", "Which answer?", resume_value_map="answer"),
            FuncStep("finish", lambda state: {"done": True}),
        ],
        state_type=State,
        checkpointer=checkpointer,
    )


def counting_pipeline(checkpointer, log_path, stall_at=None):
    """Four steps s1..s4, each logging its run to `log_path`; step `stall_at` logs and then hangs."""

    def make(index):
        async def run(state):
            with open(log_path, "a") as log:
                log.write(f"{os.getpid()} s{index}\n")
            if index == stall_at:
                await asyncio.Event().wait()
            return {f"s{index}": index * 10 + state.get("x", 0)}

        return FuncStep(f"s{index}", run)

    return Pipeline([make(index) for index in range(1, 5)], state_type=State, checkpointer=checkpointer)


def run_script(source):
    """Python code for a worker process that can import this module."""
    return f"import sys; sys.path.insert(0, {str(HERE)!r})\n{source}"


def worker_command():
    """A worker process reading JSON commands on stdin and answering each with one JSON line."""
    return [sys.executable, "-c", run_script("from checkpoint_support import serve; serve()")]


def serve():
    """Worker loop: {"path", "op": "run"|"resume", "thread", "value"} -> the pipeline's result."""
    from vorl_datastore import SQLiteDataStore

    async def main():
        pipelines = {}
        for line in sys.stdin:
            command = json.loads(line)
            path = command["path"]
            if path not in pipelines:
                pipelines[path] = asking_pipeline(SQLiteDataStore(path))
            pipeline = pipelines[path]
            if command["op"] == "run":
                result = await pipeline.invoke({"x": command["value"]}, thread_id=command["thread"])
                result["__interrupt__"] = [item.value for item in result.get("__interrupt__", [])]
            else:
                result = await pipeline.resume(command["thread"], command["value"])
            print(json.dumps({"pid": os.getpid(), "result": result}), flush=True)

    asyncio.run(main())


class LimitOnlyOptions(BaseModel):
    """Query options of a store library that can limit a query but not order it."""

    limit: int | None = None


class PlainCapability:
    """A full-text capability with exactly the saver's plain interface: create, retrieve with a
    limit and no order, delete."""

    def __init__(self, inner):
        self._inner = inner
        self.queries = []

    async def create(self, collection, data):
        await self._inner.create(data=data, collection=collection)

    async def retrieve(self, collection, filters=None, options=None):
        self.queries.append(options)
        limit = None if options is None else options.limit
        return await self._inner.retrieve(collection=collection, filters=filters, options=QueryOptions(limit=limit))

    async def delete(self, collection, filters):
        return await self._inner.delete(collection=collection, filters=filters)


class PlainDataStore(InMemoryDataStore):
    """An in-memory store seen through the plain interface only."""

    def __init__(self):
        super().__init__()
        self._plain = PlainCapability(InMemoryDataStore.fulltext.fget(self.with_fulltext()))

    @property
    def fulltext(self):
        return self._plain


def use_plain_store_library(monkeypatch):
    """Makes the store library's query options those of a library without ordered queries."""
    monkeypatch.setattr(vorl_datastore.core.filters, "QueryOptions", LimitOnlyOptions)
