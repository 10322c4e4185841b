"""What a nested pipeline hands back to its parent, the threads nested runs use, and the cost of deep nesting."""

from typing import TypedDict

import pytest
from langgraph.checkpoint.memory import InMemorySaver

from execution_support import FuncStep, add
from pipeline_fakes import KeyedStep
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.pipeline.states import RAGState, RAGStateModel
from vorl_pipeline.steps.subgraph_step import SubgraphStep


class State(TypedDict, total=False):
    x: int
    y: int
    z: int


def writing_y(**kwargs):
    """A child that reads x and writes only y; ineligible for the direct run when given a checkpointer."""
    return Pipeline([FuncStep("double", lambda s, r, c: {"y": s.get("x", 0) * 2})], state_type=State, **kwargs)


@pytest.mark.parametrize("direct", [True, False], ids=["direct_run", "own_graph"])
async def test_a_nested_run_returns_only_what_it_wrote(direct):
    child = writing_y() if direct else writing_y(checkpointer=InMemorySaver())
    assert await child._invoke_as_subgraph({"x": 3, "z": 5}, thread_id="t") == {"y": 6}
    assert child._subgraph_eligibility.eligible is direct


@pytest.mark.parametrize("direct", [True, False], ids=["direct_run", "own_graph"])
async def test_nesting_keeps_the_parent_values_the_child_did_not_write(direct):
    # the child declares what it reads, so its own graph takes only x as input
    child = Pipeline([KeyedStep("double", ["x"], ["y"])], state_type=State,
                     checkpointer=None if direct else InMemorySaver())
    parent = Pipeline([add("a", "x")], state_type=State, name="parent") << child
    assert parent.steps[-1].output_state_map == {"x": "x", "y": "y", "z": "z"}
    assert await parent.invoke({"x": 1, "z": 7}, thread_id="t") == {"x": 2, "y": "double", "z": 7}


@pytest.mark.parametrize("child_state", [RAGState, RAGStateModel])
async def test_a_rag_pipeline_nested_without_an_output_map_writes_no_none(child_state):
    def answer(state, runtime, config):
        query = state["user_query"] if isinstance(state, dict) else state.user_query
        return {"response": query.upper()}

    parent = Pipeline([SubgraphStep("nest", Pipeline([FuncStep("answer", answer)], state_type=child_state))])
    result = await parent.invoke({"user_query": "q", "chunks": ["c"], "context": "ctx"})
    assert result == {"user_query": "q", "chunks": ["c"], "context": "ctx", "response": "Q"}


def recording_child(name, key, saver):
    """A child on its own graph (it has a checkpointer) that writes `key` and records the state it started from."""
    seen = []

    def record(state, runtime, config):
        seen.append(dict(state))
        return {key: 1}

    child = Pipeline([FuncStep("record", record)], state_type=State, name=name, checkpointer=saver)
    child.seen = seen
    return child


async def test_two_grandchildren_under_a_direct_run_get_threads_of_their_own():
    saver = InMemorySaver()  # one saver for both, as an application would share a persistent one
    first, second = recording_child("first", "y", saver), recording_child("second", "z", saver)
    middle = Pipeline([SubgraphStep("a", first), SubgraphStep("b", second)], state_type=State, name="middle")
    root = Pipeline([SubgraphStep("mid", middle)], state_type=State)
    assert await root.invoke({"x": 1}, thread_id="t") == {"x": 1, "y": 1, "z": 1}
    assert middle._subgraph_eligibility.eligible  # the grandchildren ran from a direct run
    assert (await first.get_state("t:mid:a")).values == {"x": 1, "y": 1}
    assert (await second.get_state("t:mid:b")).values == {"x": 1, "y": 1, "z": 1}
    assert second.seen == [{"x": 1, "y": 1}]  # its input, nothing of first's thread
    assert (await first.get_state("t:mid")).values == {}


class CountingPipeline(Pipeline):
    """Counts the reads of its step list: each read is one visit of a walk over the nest."""

    reads = 0

    @property
    def steps(self):
        CountingPipeline.reads += 1
        return super().steps

    @steps.setter
    def steps(self, value):
        Pipeline.steps.fset(self, value)


def nest_deeply(levels):
    pipeline = CountingPipeline([add("leaf", "x")], state_type=State)
    for level in range(levels):
        pipeline = CountingPipeline([SubgraphStep(f"level_{level}", pipeline)], state_type=State)
    return pipeline


async def test_deep_nesting_walks_each_nested_pipeline_a_bounded_number_of_times():
    levels = 300
    CountingPipeline.reads = 0
    outer = nest_deeply(levels)
    construction = CountingPipeline.reads
    CountingPipeline.reads = 0
    assert await outer.invoke({"x": 0}) == {"x": 1}
    first_run = CountingPipeline.reads
    CountingPipeline.reads = 0
    assert await outer.invoke({"x": 0}) == {"x": 1}
    # linear in the depth: a walk per level over the whole nest would read about levels**2 / 2 times
    assert max(construction, first_run, CountingPipeline.reads) < levels * 20
