"""State operations wherever the step stands (alone, a branch, a branch list, a try body, a squashed or an
expanded branch, a nested pipeline), with a reducer key in the state, on both savers: copy and bundle outputs
hold the very values they read; an operation is run where its kind says (a coroutine function
on the loop, a plain function in a worker thread) also when it changes between invocations or a new operation
takes a dropped one's place; a cancelled run cancels the operation it is awaiting."""

import asyncio
import operator
import threading
from typing import Annotated, Any, TypedDict

import pytest

from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps import bundle, copy, transform
from vorl_pipeline.steps.state_operator_step import StateOperatorStep

from support.step_places import places


class State(TypedDict, total=False):
    value: Any
    copied: Any
    packed: dict
    out: Any
    trail: Annotated[list, operator.add]


PLACES = places(State, ["copied", "packed", "out"])

VALUES = [7, 2.5, "text", b"raw", None, True, [1, {"k": [2]}], {"k": (3, [4])}]


def mark():
    return transform(lambda data: ["ran"], output_state="trail", name="mark")


OPERATIONS = {
    "copy": (lambda: copy("value", "copied", name="work"), lambda value: {"copied": value}),
    "bundle": (lambda: bundle(["value"], "packed", name="work"), lambda value: {"packed": {"value": value}}),
}


@pytest.mark.parametrize("place", list(PLACES))
@pytest.mark.parametrize("kind", list(OPERATIONS))
async def test_copy_and_bundle_outputs(saver, place, kind):
    make, expected = OPERATIONS[kind]
    pipeline = Pipeline(PLACES[place](make()) + [mark()], state_type=State, checkpointer=saver)
    for index, value in enumerate(VALUES):
        state = {"value": value, "trail": ["start"]}
        result = await pipeline.invoke(state, thread_id=f"{place}-{index}")
        written = {key: result[key] for key in expected(value)}
        assert written == expected(value) and result["trail"] == ["start", "ran"]
        output = result["copied"] if kind == "copy" else result["packed"]["value"]
        assert output is value


def on_loop(data):
    return threading.current_thread() is threading.main_thread()


async def async_on_loop(data):
    return on_loop(data)


@pytest.mark.parametrize("place", list(PLACES))
async def test_a_reassigned_operation_runs_where_its_kind_says(saver, place):
    step = transform(on_loop, ["value"], output_state="out", name="where")
    pipeline = Pipeline(PLACES[place](step) + [mark()], state_type=State, checkpointer=saver)
    seen = []
    for index, operation in enumerate([on_loop, async_on_loop, on_loop]):
        step.operation = operation
        result = await pipeline.invoke({"value": 1, "trail": []}, thread_id=f"{place}-{index}")
        seen.append(result["out"])
        assert result["trail"] == ["ran"]
    assert seen == [False, True, False]


async def test_a_new_operation_in_a_dropped_ones_place_is_judged_afresh():
    # Each operation is made, run and dropped; a new one of the other kind may reuse the dropped one's memory.
    for attempt in range(100):
        if attempt % 2:
            async def operation(data):
                return threading.current_thread() is threading.main_thread()
        else:
            def operation(data):
                return threading.current_thread() is threading.main_thread()
        step = StateOperatorStep("where", output_state="out", operation=operation)
        assert (await step.execute({}, None)) == {"out": bool(attempt % 2)}
        del step, operation


@pytest.mark.parametrize("place", list(PLACES))
async def test_a_cancelled_run_cancels_the_running_operation(saver, place):
    started, outcome = asyncio.Event(), []

    async def waiting(data):
        started.set()
        try:
            await asyncio.sleep(30)
        except asyncio.CancelledError:
            outcome.append("cancelled")
            raise

    pipeline = Pipeline(PLACES[place](transform(waiting, ["value"], output_state="out", name="wait")),
                        state_type=State, checkpointer=saver)
    running = asyncio.create_task(pipeline.invoke({"value": 1}, thread_id=place))
    await started.wait()
    running.cancel()
    with pytest.raises(asyncio.CancelledError):
        await running
    assert outcome == ["cancelled"]
