"""TryCatchStep: the body, caught and passed-on failures, the fallback, spans, interrupts and structure."""

import asyncio
import logging
import re

import pytest
from langgraph.checkpoint.memory import InMemorySaver
from langgraph.types import interrupt
from opentelemetry.trace import StatusCode

from flow_steps import FlowState, Mark, Opaque, Raise
from vorl_pipeline.exceptions import PipelineRuntimeError, PipelineTypeError, PipelineValueError
from vorl_pipeline.exclusions import ExclusionSet
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps.pipeline_step import BasePipelineStep
from vorl_pipeline.steps.subgraph_step import SubgraphStep
from vorl_pipeline.steps.try_catch_step import TryCatchStep
from vorl_pipeline.utils.schema_inference import PipelineSchemaError, infer_pipeline_schemas


def run(step, state=None, **kwargs):
    return Pipeline([step], state_type=FlowState, **kwargs).invoke({} if state is None else state)


async def test_body_success_gives_the_merged_updates():
    first, second = Mark("first", writes={"a": 1}), Mark("second", writes={"a": 2, "b": 3})
    fallback = Mark("fallback")
    result = await run(TryCatchStep("guarded", [first, second], fallback))
    assert result == {"n": 2, "trail": ["first", "second"], "a": 2, "b": 3}
    assert second.seen == [{"n": 1, "trail": ["first"], "a": 1}]
    assert fallback.seen == []


@pytest.mark.parametrize("body", [[Opaque("quiet")], [Mark("off")]], ids=["nothing-written", "all-excluded"])
async def test_a_body_that_writes_nothing_returns_nothing(body):
    step = TryCatchStep("guarded", body)
    step.apply_exclusions(ExclusionSet.from_list(["off"]))
    assert await step.execute({"n": 1}, None) is None


async def test_a_failure_matched_through_its_cause_runs_the_fallback(caplog):
    fallback = Mark("fallback", writes={"a": 9})
    step = TryCatchStep("guarded", [Mark("first", writes={"a": 1, "x": "kept"}), Raise("broken", ValueError("bad"))],
                        fallback=fallback, catch=(ValueError,), caught_exception_state="error")
    with caplog.at_level(logging.WARNING):
        result = await run(step, {"n": 0})
    text = "Error in Raise 'broken' during execution. Check the step inputs and configuration, then retry."
    assert result == {"n": 2, "trail": ["first", "fallback"], "a": 9, "x": "kept", "error": text}
    assert fallback.seen == [{"n": 1, "trail": ["first"], "a": 1, "x": "kept", "error": text}]
    assert f"Exception caught in TryCatchStep 'guarded': PipelineRuntimeError({text}). Executing fallback branch." in (
        caplog.messages)


async def test_a_fallback_that_writes_nothing_keeps_the_body_updates_and_the_caught_text():
    step = TryCatchStep("guarded", [Mark("first", writes={"x": 1}), Raise("broken", KeyError("k"))],
                        fallback=Opaque("quiet"), caught_exception_state="error")
    result = await run(step)
    assert (result["x"], result["trail"]) == (1, ["first"])
    assert result["error"].startswith("Error in Raise 'broken'")


async def test_a_failure_the_filter_does_not_match_is_raised_as_it_is():
    error = PipelineValueError("not mine")
    fallback = Mark("fallback")
    with pytest.raises(PipelineValueError) as info:
        await run(TryCatchStep("guarded", Raise("broken", error), fallback, catch=(KeyError,)))
    assert info.value is error
    assert fallback.seen == []


async def test_a_caught_failure_without_a_fallback_is_raised_and_marks_the_step_span(spans, caplog):
    error = PipelineValueError("no way out")
    with caplog.at_level(logging.WARNING), pytest.raises(PipelineValueError) as info:
        await run(TryCatchStep("guarded", Raise("broken", error)))
    assert info.value is error
    assert not [message for message in caplog.messages if "Executing fallback branch" in message]
    (step_span,) = [span for span in spans.get_finished_spans() if span.name == "pipeline.step.guarded"]
    assert step_span.status.status_code is StatusCode.ERROR
    assert [event.attributes["exception.message"] for event in step_span.events
            if event.name == "exception"][:1] == ["no way out"]


async def test_the_try_and_catch_spans(spans):
    step = TryCatchStep("guarded", [Mark("first"), Raise("broken", ValueError("bad"))], fallback=Mark("fallback"),
                        catch=(ValueError,))
    await run(step)
    by_name = {span.name: span for span in spans.get_finished_spans()}
    own, tried, caught = (by_name["pipeline.step.guarded" + suffix] for suffix in ("", ".try", ".catch"))
    assert tried.parent.span_id == own.context.span_id and caught.parent.span_id == own.context.span_id
    assert by_name["pipeline.step.first"].parent.span_id == tried.context.span_id
    assert by_name["pipeline.step.fallback"].parent.span_id == caught.context.span_id
    assert dict(caught.attributes) == {"vorl.error.caught_type": "PipelineRuntimeError"}
    assert tried.status.status_code is StatusCode.ERROR
    assert own.status.status_code is StatusCode.OK


class Cycle(Exception):
    pass


def cyclic():
    first, second = Cycle("first"), Cycle("second")
    first.__cause__, second.__cause__ = second, first
    first.__context__ = second
    return first


async def test_a_cyclic_cause_chain_ends_the_search():
    fallback = Mark("fallback")
    step = TryCatchStep("guarded", Raise("broken", cyclic), fallback, catch=(KeyError,))
    assert step._matches_catch_filter(cyclic()) is False
    with pytest.raises(PipelineRuntimeError) as info:
        await run(step)
    assert fallback.seen == []
    chain, current = [], info.value
    while current is not None and len(chain) < 6:
        chain.append(type(current).__name__)
        current = current.__cause__
    assert chain[-2:] == ["Cycle", "Cycle"]


def test_the_filter_walks_causes_before_contexts_level_by_level():
    visited = []

    class Spy(type):
        def __instancecheck__(cls, instance):
            visited.append(str(instance))
            return False

    class Watch(Exception, metaclass=Spy):
        pass

    root, cause, context, deeper = (ValueError(name) for name in ("root", "cause", "context", "deeper"))
    root.__cause__, root.__context__, cause.__cause__ = cause, context, deeper
    assert TryCatchStep("guarded", Mark("a"), catch=(Watch,))._matches_catch_filter(root) is False
    assert visited == ["root", "cause", "context", "deeper"]


class Asking(BasePipelineStep):
    """Asks for a value with an interrupt and writes the answer."""

    async def execute(self, state, runtime, config=None):
        return {"x": interrupt("how many?")}


async def test_an_interrupt_in_the_body_suspends_the_run():
    fallback = Mark("fallback")
    step = TryCatchStep("guarded", [Mark("first"), Asking("ask")], fallback, caught_exception_state="error")
    pipeline = Pipeline([step], state_type=FlowState, checkpointer=InMemorySaver())
    paused = await pipeline.invoke({}, thread_id="t")
    (pending,) = paused["__interrupt__"]
    assert pending.value == "how many?"
    done = await pipeline.resume("t", 7)
    assert (done["x"], done["trail"], "error" in done) == (7, ["first"], False)
    assert fallback.seen == []


class Waiting(BasePipelineStep):
    """Signals that it started, then waits until it is cancelled."""

    def __init__(self, name):
        super().__init__(name)
        self.started = asyncio.Event()

    async def execute(self, state, runtime, config=None):
        self.started.set()
        await asyncio.Event().wait()


async def test_a_cancelled_body_is_not_caught():
    waiting, fallback = Waiting("waiting"), Mark("fallback")
    task = asyncio.ensure_future(run(TryCatchStep("guarded", waiting, fallback)))
    await waiting.started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert fallback.seen == []


async def test_excluded_children_do_not_run():
    skipped, fallback = Mark("skipped"), Mark("fallback")
    step = TryCatchStep("guarded", [Mark("first"), skipped, Raise("broken", ValueError("bad"))], [fallback, Mark("off")],
                        caught_exception_state="error")
    pipeline = Pipeline([step], state_type=FlowState)
    pipeline.exclusions.exclude("skipped", "off")
    result = await pipeline.invoke({})
    assert result["trail"] == ["first", "fallback"]
    assert skipped.seen == []
    everything_off = TryCatchStep("quiet", Raise("broken", ValueError("bad")), Mark("off"), caught_exception_state="error")
    everything_off.apply_exclusions(ExclusionSet.from_list(["off"]))
    assert (await run(everything_off))["error"].startswith("Error in Raise 'broken'")


def test_exclusions_match_children_by_their_own_names():
    body, fallback = Mark("a"), Mark("b")
    step = TryCatchStep("guarded", body, fallback)
    step.apply_exclusions(ExclusionSet.from_list(["guarded", "guarded.a", "b"]))
    assert (step.is_excluded, body.is_excluded, fallback.is_excluded) == (True, False, True)


async def test_the_step_is_one_node_of_the_graph():
    pipeline = Pipeline([TryCatchStep("guarded", [Mark("a"), Mark("b")], Mark("c")), Mark("after")],
                        state_type=FlowState)
    assert list(pipeline.graph.nodes) == ["guarded", "after"]
    assert ("guarded", "after") in pipeline.graph.edges


@pytest.mark.parametrize(
    "body, fallback, caught, keys",
    [
        (Mark("a", writes={"x": 1}), Mark("b", writes={"a": 1}), "error", {"n", "trail", "x", "a", "error"}),
        (Mark("a"), None, "error.detail", {"n", "trail", "error"}),
        (Mark("a"), Opaque("opaque"), None, None),
    ],
)
def test_output_keys(body, fallback, caught, keys):
    assert TryCatchStep("guarded", body, fallback, caught_exception_state=caught).output_state_keys == keys


def test_construction():
    single = Mark("a")
    body = [single]
    step = TryCatchStep("guarded", body)
    assert (step.body, step.fallback, step.catch, step.caught_exception_state) == (body, [], (Exception,), None)
    assert step.body is body
    step = TryCatchStep("guarded", single, single, (ValueError,), "error")
    assert (step.body, step.fallback, step.catch, step._get_child_steps()) == ([single], [single], (ValueError,),
                                                                                [single, single])


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"body": []}, "TryCatchStep body cannot be empty. Pass at least one pipeline step and retry."),
        ({"body": None}, "TryCatchStep body cannot be empty."),
        ({"body": (Mark("a"),)},
         "TryCatchStep body must contain only pipeline step instances. Pass only pipeline steps and retry."),
        ({"fallback": [Mark("b"), "c"]},
         "TryCatchStep fallback must contain only pipeline step instances. Pass only pipeline steps and retry."),
        ({"catch": ValueError}, "TryCatchStep 'catch' must be a non-empty tuple of Exception subclasses. Pass a "
                                "tuple of Exception subclasses and retry."),
        ({"catch": [ValueError]}, "'catch' must be a non-empty tuple"),
        ({"catch": ()}, "'catch' must be a non-empty tuple"),
        ({"catch": ("ValueError",)}, "'catch' must be a non-empty tuple"),
        ({"catch": (asyncio.CancelledError,)}, "'catch' must be a non-empty tuple"),
    ],
)
def test_construction_refusals(kwargs, message):
    with pytest.raises(PipelineTypeError, match=re.escape(message)):
        TryCatchStep("guarded", **{"body": Mark("a"), **kwargs})


@pytest.mark.parametrize(
    "name, fallback, diagram",
    [
        ("tc", Mark("b"), "subgraph tc__subgraph [TryCatchStep: tc]\n    tc_try([Try])\n    tc_catch([Catch])\n"
                          "    tc_try -. Exception .-> tc_catch\nend\n"),
        ("tc", None, "subgraph tc__subgraph [TryCatchStep: tc]\n    tc_try([Try])\nend\n"),
        ("my tc", Mark("b"), 'subgraph node__my_20tc__subgraph ["TryCatchStep: my tc"]\n    node__my_20tc_5ftry([Try])\n'
                             "    node__my_20tc_5fcatch([Catch])\n"
                             "    node__my_20tc_5ftry -. Exception .-> node__my_20tc_5fcatch\nend\n"),
    ],
)
def test_diagram(name, fallback, diagram):
    assert TryCatchStep(name, Mark("a"), fallback).get_mermaid_diagram() == diagram


def test_schema_inference_refuses_it():
    message = ("Cannot infer pipeline schemas because step 'guarded' has conditional output keys. Declare explicit "
               "input and output keys on the step and retry.")
    with pytest.raises(PipelineSchemaError, match=re.escape(message)):
        infer_pipeline_schemas([TryCatchStep("guarded", Mark("a"))])


async def test_a_nested_pipeline_of_a_try_catch_may_run_directly():
    inner = Pipeline([TryCatchStep("guarded", Raise("broken", ValueError("bad")), Mark("fallback"))],
                     state_type=FlowState, name="inner")
    outer = Pipeline([SubgraphStep("nested", inner, output_state_map={"trail": "trail"})], state_type=FlowState)
    assert inner._supports_subgraph_fast_path() is True
    assert (await outer.invoke({}))["trail"] == ["fallback"]
