"""A run abandoned with its event loop while the pipeline's fallback waits is closed as LangGraph closes a graph
whose node error handler waits: the fallback's `finally` runs, and the collector reports nothing beyond what it
reports for that graph. The trail is a reducer key."""

import asyncio
import gc
import logging
import sys
import traceback

import pytest
from langgraph.checkpoint.memory import InMemorySaver
from langgraph.errors import NodeError
from langgraph.graph import END, START, StateGraph

from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps.pipeline_step import BasePipelineStep

from support.reducer_trails import AddedState


class Waiting:
    """Marks that the fallback got there, waits on a future nobody completes, and records its `finally`."""

    def __init__(self):
        self.reached, self.finished = None, False

    async def wait(self):
        self.reached.set()
        try:
            await asyncio.get_running_loop().create_future()
        finally:
            self.finished = True


class Failing(BasePipelineStep):
    async def execute(self, state, runtime, config=None):
        raise ValueError("boom")


class WaitingStep(BasePipelineStep):
    def __init__(self, name, waiting):
        super().__init__(name)
        self.waiting = waiting

    async def execute(self, state, runtime, config=None):
        await self.waiting.wait()


def pipeline_run(waiting, saver):
    pipeline = Pipeline([Failing("boom")], state_type=AddedState, fallback=WaitingStep("fallback", waiting),
                        checkpointer=saver)
    return pipeline.invoke({"trail": []}, thread_id="t")


def graph_run(waiting, saver):
    async def boom(state):
        raise ValueError("boom")

    async def handler(state, error: NodeError):
        await waiting.wait()
        return {}

    graph = StateGraph(AddedState)
    graph.add_node("boom", boom, error_handler=handler)
    graph.add_edge(START, "boom")
    graph.add_edge("boom", END)
    return graph.compile(checkpointer=saver).ainvoke({"trail": []}, {"configurable": {"thread_id": "t"}})


def abandoned_with_its_loop(run, saver):
    """Runs `run` until its fallback waits, closes the loop and collects; (whether the fallback's finally ran, the
    unraisable errors reported, by type and first line). The failure goes unlogged: a captured log record would
    keep the failure, and with it the run, alive."""
    waiting, unraisable = Waiting(), []
    logging.disable(logging.CRITICAL)
    previous_hook = sys.unraisablehook
    sys.unraisablehook = lambda report: unraisable.append(
        traceback.format_exception_only(report.exc_type, report.exc_value)[0].strip())
    loop = asyncio.new_event_loop()
    loop.set_exception_handler(lambda loop, context: None)  # "Task was destroyed but it is pending!", alike
    try:
        async def started():
            waiting.reached = asyncio.Event()
            task = asyncio.ensure_future(run(waiting, saver))
            await waiting.reached.wait()
            return task

        task = loop.run_until_complete(started())
        loop.close()
        del task
        gc.collect()
    finally:
        sys.unraisablehook = previous_hook
        logging.disable(logging.NOTSET)
    return waiting.finished, sorted(unraisable)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("saver", [None, InMemorySaver], ids=["no saver", "InMemorySaver"])
def test_closing_the_loop_while_the_fallback_waits_reports_what_langgraph_reports(saver):
    ours = abandoned_with_its_loop(pipeline_run, saver and saver())
    theirs = abandoned_with_its_loop(graph_run, saver and saver())
    assert ours[0] and theirs[0], (ours, theirs)
    assert len(ours[1]) <= len(theirs[1]) and set(ours[1]) <= set(theirs[1]), (ours, theirs)
