"""StateOperatorStep: construction, inputs, sync and async operations, and the error context."""

import asyncio
import threading
from typing import Any, TypedDict

import pytest
from langgraph.runtime import Runtime

from step_graphs import run_steps
from vorl_pipeline.exceptions import PipelineKeyError, PipelineRuntimeError, PipelineTypeError, PipelineValueError
from vorl_pipeline.steps.state_operator_step import StateOperatorStep
from vorl_pipeline.types import Val


def record(calls):
    def operation(data):
        calls.append(dict(data))
        return "done"

    return operation


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({"operation": len}, "Missing `output_state`. Provide the output state key and retry."),
        ({"output_state": "x"}, "Missing `operation`. Provide the operation and retry."),
        ({}, "Missing `output_state`. Provide the output state key and retry."),
    ],
)
def test_construction_requires_output_and_operation(kwargs, message):
    with pytest.raises(PipelineValueError) as caught:
        StateOperatorStep("op", **kwargs)
    assert str(caught.value) == message


def test_a_single_string_of_input_states_is_refused():
    with pytest.raises(PipelineTypeError):
        StateOperatorStep("op", input_states="query", output_state="x", operation=len)


@pytest.mark.parametrize(
    ("input_states", "input_map", "received"),
    [
        (None, None, {}),
        (["a", "b", "a"], None, {"a": 1, "b": 2}),
        (["a", "b"], {}, {}),
        (["a"], {"value": "b", "fixed": Val(9)}, {"value": 2, "fixed": 9}),
    ],
    ids=["nothing", "identity", "empty-map-wins", "map-wins"],
)
async def test_operation_receives_the_mapped_inputs(input_states, input_map, received):
    calls = []
    step = StateOperatorStep(
        "op", input_states=input_states, output_state="x", operation=record(calls), input_map=input_map
    )
    assert await step.execute({"a": 1, "b": 2, "c": 3}, Runtime(context={}), {"configurable": {}}) == {"x": "done"}
    assert calls == [received]
    assert step.input_state_keys is None


@pytest.mark.parametrize(
    ("state", "context", "received"),
    [
        ({}, {"k": "ctx"}, {"k": "ctx"}),
        ({"k": "state"}, {"k": "ctx"}, {"k": "state"}),
        ({"k": "state"}, None, {"k": "state"}),
    ],
    ids=["context-only", "state-first", "no-context"],
)
async def test_lookups_read_the_state_then_the_context(state, context, received):
    calls = []
    step = StateOperatorStep("op", input_states=["k"], output_state="x", operation=record(calls))
    await step.execute(state, Runtime(context=context))
    assert calls == [received]


async def test_an_unresolved_lookup_fails_before_the_operation_runs():
    calls = []
    step = StateOperatorStep("op", input_states=["k"], output_state="x", operation=record(calls))
    with pytest.raises(PipelineKeyError):
        await step.execute({}, Runtime(context={}))
    assert calls == []


async def test_sync_operations_run_in_a_worker_thread_and_async_ones_on_the_loop():
    loop_thread = threading.get_ident()

    async def on_loop(data):
        return threading.get_ident()

    sync_step = StateOperatorStep("sync", output_state="t", operation=lambda data: threading.get_ident())
    async_step = StateOperatorStep("async", output_state="t", operation=on_loop)

    assert (await sync_step.execute({}, Runtime(context={})))["t"] != loop_thread
    assert (await async_step.execute({}, Runtime(context={})))["t"] == loop_thread


async def where_awaited(data):
    return ("awaited", threading.get_ident())


@pytest.mark.parametrize(
    ("operation", "awaited_on_loop"),
    [
        (lambda data: ("plain", None), False),
        (lambda data: where_awaited(data), True),
        (where_awaited, True),
    ],
    ids=["plain-value", "plain-callable-handing-back-a-coroutine", "coroutine-function"],
)
async def test_an_awaitable_an_operation_hands_back_is_awaited_on_the_loop(operation, awaited_on_loop):
    step = StateOperatorStep("op", output_state="x", operation=operation)
    kind, thread = (await step.execute({}, Runtime(context={})))["x"]
    assert kind == ("awaited" if awaited_on_loop else "plain")
    assert thread == (threading.get_ident() if awaited_on_loop else None)


async def test_a_cancelled_run_does_not_wait_for_its_thread_and_drops_the_late_result():
    started, release, finished = threading.Event(), threading.Event(), threading.Event()

    def blocking(data):
        started.set()
        release.wait()
        finished.set()
        return "late"

    step = StateOperatorStep("slow", output_state="x", operation=blocking)
    task = asyncio.ensure_future(step.execute({}, Runtime(context={})))
    await asyncio.to_thread(started.wait)

    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await asyncio.wait_for(task, timeout=30)  # a guard against hanging, not a timing check
    assert not finished.is_set()  # the thread is still blocked: cancelling did not wait for it

    release.set()
    await asyncio.to_thread(finished.wait)
    assert task.cancelled()


class Pair(TypedDict, total=False):
    q: Any
    k: Any


class Scorer:
    def __call__(self, data):
        raise ValueError("bad score")


@pytest.mark.parametrize(
    ("operation", "kind"),
    [(lambda data: None, "function"), (Scorer(), "Scorer"), (len, "builtin_function_or_method")],
)
def test_error_context_names_the_operation_type_and_input_keys(operation, kind):
    step = StateOperatorStep("op", output_state="x", operation=operation, input_map={"q": "q", "k": "missing"})
    error = RuntimeError("x")

    context = step._get_error_context(error, {"q": 1})

    assert context.additional_context == f"Operation type: {kind}. Input keys: ['q', 'k']"
    assert (context.step_name, context.step_type, context.operation, context.state) == (
        "op", "StateOperatorStep", "execution", {"q": 1}
    )


def test_error_context_when_inputs_cannot_be_prepared():
    step = StateOperatorStep("op", output_state="x", operation=len, input_map={"q": "q"})
    step.input_map["q"] = 5  # a spec that resolves to neither a key nor a value
    context = step._get_error_context(RuntimeError("x"), {"q": 1})
    assert context.additional_context == "Operation type: builtin_function_or_method. Input keys: <undetermined>"


@pytest.mark.parametrize(
    ("operation", "fragment"),
    [(Scorer(), "Operation type: Scorer. Input keys: ['q']"), ("not callable", "Operation type: str.")],
    ids=["operation-raises", "not-callable"],
)
async def test_failures_in_a_graph_go_through_the_error_handler(operation, fragment):
    step = StateOperatorStep("score", input_states=["q"], output_state="k", operation=len)
    step.operation = operation  # a field replaced after construction is only tried when the step runs
    with pytest.raises(PipelineRuntimeError) as caught:
        await run_steps(Pair, [step], {"q": 1})
    assert str(caught.value).startswith(f"Error in StateOperatorStep 'score' during execution. {fragment}")
