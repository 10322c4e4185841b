"""Checkpointed runs: interrupts, state inspection and update, resume, history, replay and fork.

Every test that takes `saver` runs over the in-memory saver and over LangGraph's SQLite saver."""

import asyncio
import logging
from typing import TypedDict

import pytest
from langgraph.checkpoint.base import BaseCheckpointSaver
from langgraph.checkpoint.memory import InMemorySaver
from langgraph.checkpoint.sqlite.aio import AsyncSqliteSaver
from langgraph.types import Command, interrupt

from execution_support import FuncStep, add
from vorl_pipeline.exceptions import PipelineRuntimeError, PipelineTypeError, PipelineValueError
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps.interrupt_step import InterruptStep
from vorl_pipeline.steps.subgraph_step import SubgraphStep


class State(TypedDict, total=False):
    x: int
    y: int
    z: int
    answer: str


class AsyncOnlySaver(BaseCheckpointSaver):
    """A saver with only the asynchronous interface, over an in-memory one."""

    def __init__(self):
        super().__init__()
        self.inner = InMemorySaver()

    async def aget_tuple(self, config):
        return await self.inner.aget_tuple(config)

    async def aput(self, config, checkpoint, metadata, new_versions):
        return await self.inner.aput(config, checkpoint, metadata, new_versions)

    async def aput_writes(self, config, writes, task_id, task_path=""):
        return await self.inner.aput_writes(config, writes, task_id, task_path)

    def alist(self, config, *, filter=None, before=None, limit=None):
        return self.inner.alist(config, filter=filter, before=before, limit=limit)

    def get_next_version(self, current, channel):
        return self.inner.get_next_version(current, channel)


def three_steps(**kwargs):
    return Pipeline([add("a", "x"), add("b", "x", 10), add("c", "y")], state_type=State, **kwargs)


async def test_interrupt_update_and_resume(saver):
    pipeline = three_steps(checkpointer=saver, interrupt_before=["b"])
    assert await pipeline.invoke({"x": 0}, thread_id="t") == {"x": 1}
    snapshot = await pipeline.get_state("  t ")
    assert snapshot.next == ("b",)
    assert snapshot.values == {"x": 1}
    written = await pipeline.update_state("t", {"x": 5})
    assert written["configurable"]["thread_id"] == "t"
    assert set(written["configurable"]) == {"thread_id", "checkpoint_ns", "checkpoint_id"}
    assert await pipeline.resume(" t", "go on") == {"x": 15, "y": 1}
    assert (await pipeline.get_state("t")).next == ()


async def history(pipeline, thread_id, **kwargs):
    return [snapshot async for snapshot in pipeline.get_state_history(thread_id, **kwargs)]


async def test_history_is_newest_first_and_an_async_fork_continues(saver):
    pipeline = three_steps(checkpointer=saver)
    await pipeline.invoke({"x": 0}, thread_id="t")
    snapshots = await history(pipeline, "t")
    steps = [s.metadata["step"] for s in snapshots]
    assert steps == sorted(steps, reverse=True)
    assert len(await history(pipeline, "t", limit=1)) == 1
    before_b = next(s for s in snapshots if s.next == ("b",))
    config = await pipeline.afork_from("t", before_b.config["configurable"]["checkpoint_id"], {"x": 50})
    assert await pipeline.invoke(None, config) == {"x": 60, "y": 1}
    with pytest.raises(PipelineValueError, match="Limit must be a positive integer"):
        pipeline.get_state_history("t", limit=0)


async def test_a_snapshot_configuration_replays_from_its_checkpoint(saver):
    pipeline = three_steps(checkpointer=saver)
    await pipeline.invoke({"x": 0}, thread_id="t")
    before_b = next(s for s in await history(pipeline, "t") if s.next == ("b",))
    assert set(before_b.config["configurable"]) >= {"checkpoint_ns", "checkpoint_id"}
    assert await pipeline.invoke(None, config=before_b.config) == {"x": 11, "y": 1}
    written = await pipeline.update_state("t", {"x": 7})
    assert await pipeline.invoke(None, config=written) == {"x": 7, "y": 1}  # nothing left to run: the state


@pytest.mark.parametrize("kind", ["memory", "sqlite", "async_only"])
async def test_the_synchronous_fork_works_where_the_saver_allows_it(kind, tmp_path):
    async with AsyncSqliteSaver.from_conn_string(str(tmp_path / "fork.db")) as sqlite:
        pipeline = three_steps(checkpointer={"memory": InMemorySaver(), "sqlite": sqlite,
                                             "async_only": AsyncOnlySaver()}[kind])
        await pipeline.invoke({"x": 0}, thread_id="t")
        checkpoint_id = next(s for s in await history(pipeline, "t") if s.next == ("b",)).config["configurable"][
            "checkpoint_id"]
        if kind == "memory":  # synchronous access from the loop's own thread
            config = pipeline.fork_from("t", checkpoint_id, {"x": 50})
        else:
            with pytest.raises(PipelineRuntimeError, match=r"^fork_from cannot reach this checkpointer .*afork_from"):
                pipeline.fork_from("t", checkpoint_id, {"x": 50})
            config = await asyncio.to_thread(pipeline.fork_from, "t", checkpoint_id, {"x": 50})  # no loop there
        assert await pipeline.invoke(None, config) == {"x": 60, "y": 1}


def asking_pipeline(checkpointer, **kwargs):
    ask = FuncStep("ask", lambda state, runtime, config: {"y": interrupt("how many?")})
    return Pipeline([add("a", "x"), ask, add("c", "z")], state_type=State, checkpointer=checkpointer, **kwargs)


@pytest.mark.parametrize(
    "options",
    [{}, {"config": {"debug_state": True}}, {"include_outputs_from": {"a"}}, {"tracing": True}],
    ids=["plain", "debug_state", "step_outputs", "debug_trace"],
)
async def test_an_interrupted_run_reports_its_interrupt_in_every_mode(saver, options):
    options = dict(options)
    pipeline = asking_pipeline(saver)
    if options.pop("tracing", False):
        pipeline.enable_debug_tracing()
    paused = await pipeline.invoke({"x": 0}, thread_id="t", **options)
    (pending,) = paused["__interrupt__"]
    assert pending.value == "how many?"
    done = await pipeline.resume("t", 7)
    assert (done["x"], done["y"], done["z"]) == (1, 7, 1)


async def test_resuming_without_a_value(saver):
    pipeline = asking_pipeline(saver)
    await pipeline.invoke({"x": 0}, thread_id="t")
    with pytest.raises(PipelineValueError, match="^resume needs a value for the pending interrupt"):
        await pipeline.resume("t", None)
    with pytest.raises(PipelineValueError, match="^A Command passed as initial_state needs a resume value"):
        await pipeline.invoke(Command(), thread_id="t")

    crashed = {"on": True}

    def fragile(state, runtime, config):
        if crashed["on"]:
            raise ConnectionError("gone")
        return {"y": 2}

    stopped = Pipeline([add("a", "x"), FuncStep("b", fragile), add("c", "z")], state_type=State, checkpointer=saver)
    with pytest.raises(PipelineRuntimeError):
        await stopped.invoke({"x": 0}, thread_id="s")
    crashed["on"] = False
    assert await stopped.resume("s", None) == {"x": 1, "y": 2, "z": 1}  # goes on where the crash stopped it


async def test_resuming_a_cancelled_run_without_a_value_goes_on_where_it_stopped(saver):
    started, release = asyncio.Event(), {"hold": True}

    async def waiting(state, runtime, config):
        if release["hold"]:
            started.set()
            await asyncio.Event().wait()
        return {"y": 2}

    pipeline = Pipeline([add("a", "x"), FuncStep("b", waiting), add("c", "z")], state_type=State, checkpointer=saver)
    run = asyncio.create_task(pipeline.invoke({"x": 0}, thread_id="s"))
    await started.wait()
    run.cancel()
    with pytest.raises(asyncio.CancelledError):
        await run
    release["hold"] = False
    assert await pipeline.resume("s", None) == {"x": 1, "y": 2, "z": 1}


async def test_a_falsy_checkpointer_is_kept_for_run_time_interrupts(caplog):
    class EmptyLookingSaver(InMemorySaver):
        def __len__(self):
            return 0

    saver = EmptyLookingSaver()
    pipeline = three_steps(checkpointer=saver)
    await pipeline.invoke({"x": 0}, thread_id="t", interrupt_before=["b"])
    assert pipeline.checkpointer is saver
    assert not any("Auto-created an InMemorySaver" in message for message in caplog.messages)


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


VALID_NODES = "Use '*' or node names among ['a', 'b', 'c'] and retry."


@pytest.mark.parametrize("points", [["paay"], [None], [1, 2], ("a", "nope")])
async def test_interrupt_points_that_name_no_node_are_refused_on_both_paths(points):
    pipeline = three_steps(checkpointer=InMemorySaver())
    with pytest.raises(PipelineValueError) as caught:
        await pipeline.invoke({"x": 0}, thread_id="t", interrupt_before=points)
    assert str(caught.value).startswith("interrupt_before names no node of the pipeline: ")
    assert str(caught.value).endswith(VALID_NODES)
    assert (await pipeline.get_state("t")).values == {}  # refused before any step ran

    built_later = three_steps(interrupt_after=points)
    with pytest.raises(PipelineValueError) as caught:
        built_later.build_graph()
    assert str(caught.value).startswith("interrupt_after names no node of the pipeline: ")
    assert str(caught.value).endswith(VALID_NODES)
    assert await pipeline.invoke({"x": 0}, thread_id="u", interrupt_before="*") == {"x": 0}  # stops before "a"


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
    for fork in (pipeline.fork_from, pipeline.afork_from):
        with pytest.raises(PipelineValueError, match="^Cannot fork_from without a checkpointer."):
            result = fork("t", "c1", {})
            if hasattr(result, "__await__"):
                await result


@pytest.mark.parametrize(
    "thread_id, error, message",
    [
        ("   ", PipelineValueError, "thread_id cannot be empty. Pass a non-empty thread_id and retry."),
        (5, PipelineTypeError, "thread_id must be a string. Pass thread_id as a string and retry."),
        (None, PipelineTypeError, "thread_id must be a string. Pass thread_id as a string and retry."),
    ],
)
async def test_state_operations_check_the_thread_id(saver, thread_id, error, message):
    pipeline = three_steps(checkpointer=saver)
    for call in (
        lambda: pipeline.get_state(thread_id),
        lambda: pipeline.update_state(thread_id, {}),
        lambda: pipeline.resume(thread_id, 1),
        lambda: pipeline.get_state_history(thread_id),
        lambda: pipeline.fork_from(thread_id, "c1", {}),
        lambda: pipeline.afork_from(thread_id, "c1", {}),
        *([lambda: pipeline.invoke({}, thread_id=thread_id)] if thread_id is not None else []),  # None: a new thread
    ):
        with pytest.raises(error) as caught:
            result = call()
            if hasattr(result, "__await__"):
                await result
        assert str(caught.value) == message


# ---- interrupts inside nested pipelines


def approving_child(kind):
    if kind == "interrupt_step":  # its own graph and thread
        asking = InterruptStep("approve", message="approve?", resume_value_map="answer")
    else:  # a plain step interrupting: the child runs directly inside the parent's node
        asking = FuncStep("approve", lambda state, runtime, config: {"answer": interrupt("approve?")})
    return Pipeline([asking, add("after_answer", "z")], state_type=State, name="child")


@pytest.mark.parametrize("kind", ["interrupt_step", "interrupting_step"])
async def test_an_interrupt_inside_a_nested_pipeline_suspends_the_parent_and_resume_continues_it(saver, kind):
    child = approving_child(kind)
    parent = Pipeline([add("a", "x"), SubgraphStep("nest", child), add("b", "y")], state_type=State,
                      checkpointer=saver)
    paused = await parent.invoke({"x": 0}, thread_id="t")
    assert [pending.value for pending in paused["__interrupt__"]] == ["approve?"]
    assert "y" not in paused and "answer" not in paused
    assert (await parent.get_state("t")).next == ("nest",)
    assert child._subgraph_eligibility.eligible is (kind == "interrupting_step")

    done = await parent.resume("t", "yes")
    assert done == {"x": 1, "answer": "yes", "z": 1, "y": 1}
    assert "__interrupt__" not in done


async def test_two_interrupts_inside_a_nested_pipeline_are_answered_in_order(saver):
    first = InterruptStep("first", message="one?", resume_value_map="answer")
    second = InterruptStep("second", message="two?", resume_value_map="z")
    parent = Pipeline([SubgraphStep("nest", Pipeline([first, second], state_type=State))], state_type=State,
                      checkpointer=saver)
    assert [p.value for p in (await parent.invoke({}, thread_id="t"))["__interrupt__"]] == ["one?"]
    assert [p.value for p in (await parent.resume("t", "a"))["__interrupt__"]] == ["two?"]
    assert await parent.resume("t", 2) == {"answer": "a", "z": 2}
