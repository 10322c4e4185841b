"""Checkpointed runs: interrupts, state inspection and update, resume, history and fork."""

import logging
from typing import TypedDict

import pytest
from langgraph.checkpoint.memory import InMemorySaver
from langgraph.types import interrupt

from execution_support import FuncStep, add
from vorl_pipeline.exceptions import PipelineTypeError, PipelineValueError
from vorl_pipeline.pipeline.pipeline import Pipeline


class State(TypedDict, total=False):
    x: int
    y: int
    z: int


def three_steps(**kwargs):
    return Pipeline([add("a", "x"), add("b", "x", 10), add("c", "y")], state_type=State, **kwargs)


async def test_interrupt_update_and_resume():
    pipeline = three_steps(checkpointer=InMemorySaver(), interrupt_before=["b"])
    assert await pipeline.invoke({"x": 0}, thread_id="t") == {"x": 1}
    snapshot = await pipeline.get_state("  t ")
    assert snapshot.next == ("b",)
    assert snapshot.values == {"x": 1}
    written = await pipeline.update_state("t", {"x": 5})
    assert written["configurable"]["thread_id"] == "t"
    assert set(written["configurable"]) == {"thread_id", "checkpoint_ns", "checkpoint_id"}
    assert await pipeline.resume(" t", "go on") == {"x": 15, "y": 1}
    assert (await pipeline.get_state("t")).next == ()


async def test_history_is_newest_first_and_fork_continues():
    pipeline = three_steps(checkpointer=InMemorySaver())
    await pipeline.invoke({"x": 0}, thread_id="t")
    history = [s async for s in pipeline.get_state_history("t")]
    steps = [s.metadata["step"] for s in history]
    assert steps == sorted(steps, reverse=True)
    assert len([s async for s in pipeline.get_state_history("t", limit=1)]) == 1
    before_b = next(s for s in history if s.next == ("b",))
    config = pipeline.fork_from("t", before_b.config["configurable"]["checkpoint_id"], {"x": 50})
    assert await pipeline.invoke(None, config) == {"x": 60, "y": 1}
    with pytest.raises(PipelineValueError, match="Limit must be a positive integer"):
        pipeline.get_state_history("t", limit=0)


def asking_pipeline(**kwargs):
    ask = FuncStep("ask", lambda state, runtime, config: {"y": interrupt("how many?")})
    return Pipeline([add("a", "x"), ask, add("c", "z")], state_type=State, checkpointer=InMemorySaver(), **kwargs)


@pytest.mark.parametrize(
    "options",
    [{}, {"config": {"debug_state": True}}, {"include_outputs_from": {"a"}}, {"tracing": True}],
    ids=["plain", "debug_state", "step_outputs", "debug_trace"],
)
async def test_an_interrupted_run_reports_its_interrupt_in_every_mode(options):
    options = dict(options)
    pipeline = asking_pipeline()
    if options.pop("tracing", False):
        pipeline.enable_debug_tracing()
    paused = await pipeline.invoke({"x": 0}, thread_id="t", **options)
    (pending,) = paused["__interrupt__"]
    assert pending.value == "how many?"
    done = await pipeline.resume("t", 7)
    assert (done["x"], done["y"], done["z"]) == (1, 7, 1)


async def test_run_time_interrupt_points_add_to_the_pipeline_own(caplog):
    pipeline = three_steps()
    pipeline.interrupt_after = "c"
    caplog.set_level(logging.WARNING)
    await pipeline.invoke({"x": 0}, thread_id="t", interrupt_before="b")
    assert isinstance(pipeline.checkpointer, InMemorySaver)
    assert any(m.startswith("No checkpointer provided but per-invocation interrupt features") for m in caplog.messages)
    assert (await pipeline.get_state("t")).next == ("b",)
    await pipeline.invoke(None, thread_id="t", interrupt_before="a")
    assert (await pipeline.get_state("t")).next == ()  # paused after c, the pipeline's own point
    assert (await pipeline.get_state("t")).values == {"x": 11, "y": 1}


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda p: p.get_state(""), "enable get_state."),
        (lambda p: p.update_state("t", {}), "enable update_state."),
        (lambda p: p.resume("t", 1, interrupt_before=["b"]), "enable resume."),
        (lambda p: p.get_state_history("t"), "enable get_state_history."),
    ],
)
async def test_state_operations_need_a_checkpointer(call, message):
    pipeline = three_steps()
    with pytest.raises(PipelineValueError) as caught:
        result = call(pipeline)
        if hasattr(result, "__await__"):
            await result
    assert str(caught.value) == "No checkpointer is attached to this pipeline. Provide a checkpointer to " + message
    assert pipeline.checkpointer is None
    with pytest.raises(PipelineValueError, match="^Cannot fork_from without a checkpointer."):
        pipeline.fork_from("t", "c1", {})


@pytest.mark.parametrize(
    "thread_id, error, message",
    [
        ("   ", PipelineValueError, "thread_id cannot be empty. Pass a non-empty thread_id and retry."),
        (5, PipelineTypeError, "thread_id must be a string. Pass thread_id as a string and retry."),
        (None, PipelineTypeError, "thread_id must be a string. Pass thread_id as a string and retry."),
    ],
)
async def test_state_operations_check_the_thread_id(thread_id, error, message):
    pipeline = three_steps(checkpointer=InMemorySaver())
    for call in (
        lambda: pipeline.get_state(thread_id),
        lambda: pipeline.update_state(thread_id, {}),
        lambda: pipeline.resume(thread_id, 1),
        lambda: pipeline.get_state_history(thread_id),
        lambda: pipeline.fork_from(thread_id, "c1", {}),
    ):
        with pytest.raises(error) as caught:
            result = call()
            if hasattr(result, "__await__"):
                await result
        assert str(caught.value) == message
