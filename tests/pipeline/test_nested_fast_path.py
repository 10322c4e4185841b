"""A pipeline nested in another runs its steps directly when it qualifies, through its own invocation otherwise."""

from typing import Annotated, Optional, TypedDict
import operator

import pytest
from langgraph.checkpoint.memory import InMemorySaver
from langgraph.types import RetryPolicy
from vorl_core import Component

from execution_support import FuncStep, add, fail, spans  # noqa: F401  (fixture)
from vorl_pipeline.exceptions import PipelineRuntimeError, PipelineTypeError, PipelineValueError
from vorl_pipeline.pipeline import pipeline as pipeline_module
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps.component_step import ComponentStep
from vorl_pipeline.steps.pipeline_step import BasePipelineStep
from vorl_pipeline.steps.terminator_step import TerminatorStep


class State(TypedDict, total=False):
    x: int
    y: int


class Reduced(TypedDict, total=False):
    x: Optional[Annotated[list, operator.add]]


class Appended(TypedDict, total=False):
    items: Annotated[list, operator.add]
    count: int


class Listed(TypedDict, total=False):
    items: list
    count: int


class Unresolvable(TypedDict, total=False):
    x: "Missing"  # noqa: F821


def nest(name, child):
    """A parent step handing its state to `child` as a subgraph step does."""

    async def run(state, runtime, config):
        final = await child._invoke_as_subgraph(
            dict(state, w=1), context=runtime.context, thread_id=config["configurable"].get("thread_id")
        )
        return {"y": final.get("y"), "x": final.get("x")}

    return FuncStep(name, run)


def child_steps():
    return [add("c1", "x", 5), FuncStep("c2", lambda s, r, c: {"y": s["x"] * 2, "w": 99})]


async def test_an_eligible_child_runs_directly_with_the_graph_result(spans):
    child = Pipeline(child_steps(), state_type=State, name="child")
    parent = Pipeline([add("p", "x"), nest("nest", child)], state_type=State, name="parent")
    result = await parent.invoke({"x": 0}, thread_id="t", trace_attributes={"team": "core"})
    assert result == {"x": 6, "y": 12}
    assert child._app is None  # never compiled
    assert child._subgraph_eligibility.eligible
    assert child._subgraph_eligibility.state_keys == frozenset({"x", "y"})
    span = spans.one("pipeline.invoke.child")
    assert span.attributes["vorl.thread_id"] == "t"
    assert span.attributes["team"] == "core"
    assert span.attributes["vorl.output_state_keys"] == "x,y"
    assert span.parent.span_id == spans.one("pipeline.step.nest").context.span_id
    assert await child.invoke({"x": 1}) == {"x": 6, "y": 12}


def appending_steps():
    return [
        FuncStep("a", lambda s, r, c: {"items": ["a"]}),
        FuncStep("b", lambda s, r, c: {"items": ["b"], "count": len(s["items"])}),
    ]


@pytest.mark.parametrize(
    "state_type, expected",
    [
        (Appended, {"items": ["x", "a", "b"], "count": 2}),
        (Listed, {"items": ["b"], "count": 1}),
    ],
)
async def test_a_nested_run_merges_updates_as_the_graph_does(state_type, expected):
    child = Pipeline(appending_steps(), state_type=state_type, name="child")
    nested = await child._invoke_as_subgraph({"items": ["x"]})
    assert nested == await child.invoke({"items": ["x"]}) == expected


class Shout(Component):
    async def _run(self, text):
        return text.upper()


async def test_a_child_on_an_inferred_schema_keeps_the_keys_its_graph_keeps():
    child = Pipeline([ComponentStep("shout", Shout(), output_state="loud", input_map={"text": "text"})])
    direct = await child._invoke_as_subgraph({"text": "hi", "other": 1})
    assert child._subgraph_eligibility.state_keys == frozenset({"text", "loud"})
    assert await child.invoke({"text": "hi", "other": 1}) == {"text": "hi", "loud": "HI"}
    assert direct == {"loud": "HI"}  # what the nested run wrote


async def test_an_ineligible_child_runs_on_a_thread_of_its_own():
    child = Pipeline(child_steps(), state_type=State, name="child", checkpointer=InMemorySaver())
    parent = Pipeline([nest("nest", child)], state_type=State, checkpointer=InMemorySaver())
    assert await parent.invoke({"x": 1}, thread_id="t") == {"x": 6, "y": 12}
    assert not child._subgraph_eligibility.eligible
    assert (await child.get_state("t:nest")).values == {"x": 6, "y": 12}
    assert (await child.get_state("t")).values == {}


async def test_enabling_the_trace_sends_the_child_through_invoke():
    child = Pipeline(child_steps(), state_type=State)
    parent = Pipeline([nest("nest", child)], state_type=State)
    await parent.invoke({"x": 1})
    assert child._subgraph_eligibility.eligible
    child.enable_debug_tracing()
    assert child._subgraph_eligibility is None
    assert await parent.invoke({"x": 1}) == {"x": 6, "y": 12}
    assert child._app is not None and not child._subgraph_eligibility.eligible


@pytest.mark.parametrize(
    "error, expected, message",
    [
        (PipelineTypeError("odd type"), PipelineRuntimeError, "odd type"),
        (PipelineValueError("bad value"), PipelineValueError, "bad value"),
        (ValueError("plain"), PipelineRuntimeError, "Error in FuncStep 'c1' during execution. Check the step inputs and configuration, then retry."),
    ],
)
async def test_failures_on_the_direct_path_take_the_invocation_ladder(spans, error, expected, message):
    child = Pipeline([fail("c1", error)], state_type=State, name="child")
    with pytest.raises(expected) as caught:
        await child._invoke_as_subgraph({"x": 1})
    assert str(caught.value) == message
    assert (caught.value is error) == (expected is PipelineValueError)
    (event,) = [e for e in spans.one("pipeline.invoke.child").events if e.name == "vorl.step.error"]
    assert event.attributes["category"] == "generic"


class KeywordConfigStep(BasePipelineStep):
    async def execute(self, state, runtime, config=None):
        return None

    async def execute_direct(self, state, runtime, *, config=None):
        return None


def excluded(step):
    step.is_excluded = True
    return step


def with_retry(step):
    step.retry_policy = RetryPolicy()
    return step


@pytest.mark.parametrize(
    "build, eligible",
    [
        (lambda: Pipeline([add("a", "x")], state_type=State), True),
        (lambda: Pipeline([], state_type=State), False),
        (lambda: Pipeline([add("a", "x")], state_type=Reduced), False),
        (lambda: Pipeline([add("a", "x")], state_type=Unresolvable), False),
        (lambda: Pipeline([add("a", "x")], state_type=State, output_type=State), False),
        (lambda: Pipeline([with_retry(add("a", "x"))], state_type=State), False),
        (lambda: Pipeline([KeywordConfigStep("k")], state_type=State), False),
        (lambda: Pipeline([excluded(KeywordConfigStep("k")), add("a", "x")], state_type=State), True),
        (lambda: Pipeline([add("a", "x"), TerminatorStep("end")], state_type=State), False),
        (lambda: Pipeline([add("a", "x")], state_type=State, checkpointer=InMemorySaver()), False),
        (lambda: Pipeline([add("a", "x")], state_type=State, interrupt_before=[]), True),
        (lambda: Pipeline([add("a", "x")], state_type=State, interrupt_before="*"), False),
        (lambda: Pipeline([add("a", "x")], state_type=State, fallback=add("f", "x")), False),
    ],
)
def test_fast_path_eligibility(build, eligible):
    pipeline = build()
    pipeline._build_subgraph_eligibility()
    record = pipeline._subgraph_eligibility
    assert record.eligible is eligible
    assert (record.state_keys is None) is not eligible


def test_eligibility_record_requires_keys_when_eligible():
    record_type = pipeline_module._SubgraphEligibility
    with pytest.raises(PipelineValueError, match="^state_keys must be provided when eligible is True."):
        record_type(True)
    assert record_type(True, frozenset()).state_keys == frozenset()
    assert record_type(False).state_keys is None
    with pytest.raises(AttributeError):
        record_type(False).eligible = True
