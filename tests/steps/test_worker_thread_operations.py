"""A plain operation wherever its step stands, with a reducer key in the state, on both savers: it runs in a
worker thread of the loop's default executor, sees the caller's context variables without leaking its own
changes back, and an awaitable it hands back is awaited on the loop."""

import asyncio
import concurrent.futures
import contextvars
import operator
import threading
from typing import Annotated, Any, TypedDict

import pytest

from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps import transform

from support.step_places import places

REQUEST = contextvars.ContextVar("request", default="unset")


class State(TypedDict, total=False):
    value: Any
    out: Any
    trail: Annotated[list, operator.add]


PLACES = places(State, ["out"])


def seen_context(data):
    seen = REQUEST.get()
    REQUEST.set("changed in the worker")
    return seen


def thread_name(data):
    return threading.current_thread().name


def hands_back_a_coroutine(data):
    async def later():
        return ("awaited", threading.current_thread() is threading.main_thread())

    return later()


CASES = {
    "context": (seen_context, "caller's"),
    "default executor": (thread_name, "hop-worker"),
    "awaitable result": (hands_back_a_coroutine, ("awaited", True)),
}


@pytest.mark.parametrize("place", list(PLACES))
@pytest.mark.parametrize("case", list(CASES))
async def test_a_plain_operation_runs_in_the_default_executor(saver, place, case):
    operation, expected = CASES[case]
    executor = concurrent.futures.ThreadPoolExecutor(max_workers=2, thread_name_prefix="hop")
    loop = asyncio.get_running_loop()
    loop.set_default_executor(executor)
    step = transform(operation, ["value"], output_state="out", name="work")
    mark = transform(lambda data: ["ran"], output_state="trail", name="mark")
    pipeline = Pipeline(PLACES[place](step) + [mark], state_type=State, checkpointer=saver)
    token = REQUEST.set("caller's")
    try:
        for index in range(2):  # the second run finds the pool's thread idle and reuses it
            result = await pipeline.invoke({"value": 1, "trail": ["start"]}, thread_id=f"{place}-{case}-{index}")
            out = result["out"]
            assert (out.startswith("hop") if case == "default executor" else out == expected)
            assert result["trail"] == ["start", "ran"]
            assert REQUEST.get() == "caller's"
    finally:
        REQUEST.reset(token)
        executor.shutdown(wait=True)
