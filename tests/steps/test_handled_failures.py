"""Code that handles a step's failure (an error handler, a try-catch fallback, a pipeline fallback) runs as
an `except` block would: the failure is `sys.exception()` there, and what it raises keeps the failure as
its `__context__`, wherever the failing step stands."""

import operator
import sys
from typing import Annotated, Any, TypedDict

import pytest
from langgraph.checkpoint.memory import InMemorySaver
from langgraph.graph.message import add_messages

from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps.conditional_step import ConditionalStep
from vorl_pipeline.steps.parallel_step import ParallelStep
from vorl_pipeline.steps.pipeline_step import BasePipelineStep
from vorl_pipeline.steps.step_error_handler import FallbackStepErrorHandler
from vorl_pipeline.steps.subgraph_step import SubgraphStep
from vorl_pipeline.steps.try_catch_step import TryCatchStep


class State(TypedDict, total=False):
    x: Any
    seen: Any
    messages: Annotated[list, add_messages]
    items: Annotated[list, operator.add]


class StepFailure(Exception):
    """What the failing step raises."""


class HandlerFailure(Exception):
    """What the code handling it raises."""


class Failing(BasePipelineStep):
    async def execute(self, state, runtime, config=None):
        raise StepFailure("step failed")


class Handling(BasePipelineStep):
    """A fallback step: records sys.exception() and raises (or writes `seen`)."""

    def __init__(self, name, seen, raises=True):
        super().__init__(name)
        self.seen, self.raises = seen, raises

    async def execute(self, state, runtime, config=None):
        self.seen.append(sys.exception())
        if self.raises:
            raise HandlerFailure("handler failed")
        return {"seen": True}


def recording_fallback(seen, asynchronous):
    def fallback(error, state, runtime, context):
        seen.append(sys.exception())
        raise HandlerFailure("handler failed")

    async def async_fallback(error, state, runtime, context):
        return fallback(error, state, runtime, context)

    return async_fallback if asynchronous else fallback


def chain(error):
    """Every exception reached from `error` through causes and contexts, each once."""
    found, pending = [], [error]
    while pending:
        current = pending.pop()
        if current is None or any(current is known for known in found):
            continue
        found.append(current)
        pending += [current.__cause__, current.__context__]
    return found


def placed(step, where):
    """`step` at the top level or inside each kind of step that holds others."""
    return {
        "top": step,
        "conditional-branch": ConditionalStep("route", {"a": step}, condition=lambda data: "a"),
        "try-catch-body": TryCatchStep("guarded", step, catch=(KeyError,)),
        "parallel-branch": ParallelStep("fork", [step]),
        "nested-pipeline": SubgraphStep("nested", Pipeline([step], state_type=State)),
    }[where]


PLACES = ["top", "conditional-branch", "try-catch-body", "parallel-branch", "nested-pipeline"]
START = {"x": 1, "items": ["a"], "messages": [("user", "hi")]}


def from_step(error):
    """Whether `error` is the step's failure or what the step's run reported it as."""
    return any(isinstance(link, StepFailure) for link in chain(error))


def handler_failure_of(error):
    [raised] = [link for link in chain(error) if isinstance(link, HandlerFailure)]
    return raised


@pytest.mark.parametrize("asynchronous", [False, True], ids=["sync", "async"])
@pytest.mark.parametrize("where", PLACES)
async def test_a_failing_error_handler_keeps_the_step_error_as_context(where, asynchronous):
    seen = []
    step = Failing("fail", error_handler=FallbackStepErrorHandler(recording_fallback(seen, asynchronous)))
    with pytest.raises(Exception) as raised:
        await Pipeline([placed(step, where)], state_type=State, checkpointer=InMemorySaver()).invoke(START)
    [handled] = seen
    assert isinstance(handled, StepFailure)
    assert handler_failure_of(raised.value).__context__ is handled


@pytest.mark.parametrize("where", PLACES)
async def test_a_failing_try_catch_fallback_keeps_the_caught_error_as_context(where):
    seen = []
    guarded = TryCatchStep("tc", Failing("fail"), fallback=Handling("recover", seen))
    with pytest.raises(Exception) as raised:
        await Pipeline([placed(guarded, where)], state_type=State).invoke(START)
    [handled] = seen
    assert from_step(handled)
    assert handler_failure_of(raised.value).__context__ is handled


@pytest.mark.parametrize("raises", [False, True], ids=["recovers", "fails"])
async def test_the_pipeline_fallback_runs_while_the_node_error_is_handled(raises):
    seen = []
    pipeline = Pipeline([Failing("fail")], state_type=State, fallback=Handling("recover", seen, raises))
    if raises:
        with pytest.raises(Exception) as raised:
            await pipeline.invoke(START)
        assert handler_failure_of(raised.value).__context__ is seen[0]
    else:
        assert (await pipeline.invoke(START))["seen"] is True
    assert from_step(seen[0])


async def test_nothing_is_being_handled_after_a_handled_failure():
    seen = []

    class After(BasePipelineStep):
        async def execute(self, state, runtime, config=None):
            seen.append(sys.exception())

    recovering = Failing("fail", error_handler=FallbackStepErrorHandler(lambda *args: {"x": 2}))
    guarded = TryCatchStep("tc", Failing("body"), fallback=Handling("recover", [], raises=False))
    await Pipeline([recovering, guarded, After("after")], state_type=State).invoke(START)
    assert seen == [None]
