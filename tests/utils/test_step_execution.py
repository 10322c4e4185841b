"""Running steps directly and in sequence outside the graph."""

import asyncio
import operator
from typing import Annotated, NotRequired, TypedDict

import pytest
from langgraph.graph import END, START, StateGraph

from vorl_pipeline.exceptions import PipelineNotImplementedError, PipelineValueError
from vorl_pipeline.steps.branching_step import BranchingStep
from vorl_pipeline.steps.composite_step import BaseCompositeStep
from vorl_pipeline.steps.interrupt_step import InterruptStep
from vorl_pipeline.steps.pipeline_step import BasePipelineStep
from vorl_pipeline.utils.step_execution import (
    _state_keys_var,
    _state_reducers as state_reducers,
    execute_sequential_steps,
    execute_step_direct,
    has_interrupt_step,
    is_step_list,
    state_keys_context,
)


class FakeStep:
    """Duck-typed step: returns a fixed update and records what it saw."""

    def __init__(self, name, update=None, error=None):
        self.name = name
        self.update = update
        self.error = error
        self.seen = []

    async def execute_direct(self, state, runtime, *config):
        self.seen.append((dict(state), runtime, config))
        if self.error:
            raise self.error
        return self.update


RUNTIME = object()


@pytest.mark.parametrize(("config", "passed"), [(None, ()), ({}, ({},)), ({"k": 1}, ({"k": 1},))])
async def test_execute_step_direct_passes_config_only_when_given(config, passed):
    step = FakeStep("s", {"a": 1})
    assert await execute_step_direct(step, {}, RUNTIME, config) == {"a": 1}
    assert step.seen == [({}, RUNTIME, passed)]


async def test_execute_step_direct_two_argument_step():
    class Old:
        async def execute_direct(self, state, runtime):
            return {"ok": True}

    assert await execute_step_direct(Old(), {}, RUNTIME) == {"ok": True}


@pytest.mark.parametrize("updates", [[], [None], [None, {}]])
async def test_no_updates_give_none(updates):
    state = {"x": 1}
    assert await execute_sequential_steps([FakeStep(str(i), u) for i, u in enumerate(updates)], state, RUNTIME) is None
    assert state == {"x": 1}


async def test_sequence_without_declared_keys_passes_everything():
    first, second = FakeStep("a", {"a": 1, "x": 2}), FakeStep("b", {"a": 3})
    state = {"s": 0}
    result = await execute_sequential_steps([first, second], state, RUNTIME, {"c": 1})
    assert result == {"a": 3, "x": 2}
    assert state == {"s": 0, "a": 3, "x": 2}
    assert second.seen == [({"s": 0, "a": 1, "x": 2}, RUNTIME, ({"c": 1},))]


@pytest.mark.parametrize(("keys", "passed"), [({"a", "b"}, {"a": 1}), (set(), {})])
async def test_sequence_inside_declared_keys_passes_only_those(keys, passed):
    first, second = FakeStep("a", {"a": 1, "x": 2}), FakeStep("b")
    state = {}
    with state_keys_context(keys):
        result = await execute_sequential_steps([first, second], state, RUNTIME)
    assert result == {"a": 1, "x": 2}
    assert state == passed and second.seen[0][0] == passed


async def test_nested_blocks_restore_the_outer_keys_also_on_error():
    assert _state_keys_var.get() is None
    with state_keys_context({"a"}):
        with pytest.raises(KeyError):
            with state_keys_context({"b"}):
                assert _state_keys_var.get() == {"b"}
                raise KeyError("x")
        state = {}
        await execute_sequential_steps([FakeStep("s", {"a": 1, "b": 2})], state, RUNTIME)
        assert state == {"a": 1}
    assert _state_keys_var.get() is None


async def test_tasks_started_inside_a_block_see_its_keys():
    async def read():
        await asyncio.sleep(0)
        return _state_keys_var.get()

    with state_keys_context({"k"}):
        task = asyncio.ensure_future(read())
    assert await task == {"k"}


async def test_failure_stops_the_sequence_and_keeps_earlier_updates():
    error = ValueError("second")
    first, second, third = FakeStep("1", {"a": 1}), FakeStep("2", error=error), FakeStep("3", {"c": 3})
    state = {}
    with pytest.raises(ValueError) as info:
        await execute_sequential_steps([first, second, third], state, RUNTIME)
    assert info.value is error
    assert state == {"a": 1} and third.seen == []


class Trail(TypedDict):
    trail: Annotated[list[str], operator.add]
    last: NotRequired[str]


def test_state_reducers_reads_annotated_reducers():
    assert state_reducers(Trail) == {"trail": operator.add}


async def test_reducer_keys_merge_as_the_graph_merges():
    steps = [FakeStep("a", {"trail": ["a"], "last": "a"}), FakeStep("b", {"trail": ["b"], "last": "b"})]

    graph = StateGraph(Trail)
    for step in steps:
        graph.add_node(step.name, lambda state, step=step: step.update)
    graph.add_edge(START, "a")
    graph.add_edge("a", "b")
    graph.add_edge("b", END)
    graph_result = await graph.compile().ainvoke({"trail": ["start"]})

    state = {"trail": ["start"]}
    with state_keys_context(set(Trail.__annotations__), state_reducers(Trail)):
        updates = await execute_sequential_steps(steps, state, RUNTIME)
    assert state == graph_result == {"trail": ["start", "a", "b"], "last": "b"}
    assert updates == {"trail": ["a", "b"], "last": "b"}
    assert steps[1].seen[0][0] == {"trail": ["start", "a"], "last": "a"}


class Add(BasePipelineStep):
    async def execute(self, state, runtime, config=None):
        return {"count": state.get("count", 0) + 1, "scratch": self.name}


def test_is_step_list():
    step = Add("a")
    assert is_step_list([]) and is_step_list([step, Add("b")])
    assert not is_step_list([step, "x"]) and not is_step_list((step,)) and not is_step_list(step)


async def test_real_steps_run_directly_in_sequence():
    state = {"count": 0}
    with state_keys_context({"count"}):
        updates = await execute_sequential_steps([Add("a"), Add("b")], state, None)
    assert updates == {"count": 2, "scratch": "b"}
    assert state == {"count": 2}


class Branches(BranchingStep):
    """A composite step holding named branches, for the interrupt search."""

    def __init__(self, name, **branches):
        super().__init__(name)
        self.branches = branches
        self._original_branches = dict(branches)

    async def execute(self, state, runtime, config=None):
        return None

    def _exclude_branch(self, branches, branch_name):
        branches.pop(branch_name)

    def _add_children_to_graph(self, graph, previous_endpoints, retry_policy):
        return previous_endpoints

    def _get_base_diagram(self):
        return ""


class Children(Branches):
    """A composite step whose children hold a nested list, as a branch list may."""

    def _get_child_steps(self):
        return list(self.branches.values())


def test_has_interrupt_step():
    pause = type("Ask", (InterruptStep,), {})("pause")
    leaf = Add("leaf")
    assert not has_interrupt_step([]) and not has_interrupt_step([leaf, Branches("c", a=leaf, b=[leaf])])
    assert has_interrupt_step([leaf, pause])
    assert has_interrupt_step([Branches("cond", yes=[leaf], no=[leaf, pause])])
    assert has_interrupt_step([Branches("outer", only=Branches("inner", deep=pause))])
    assert has_interrupt_step([Children("nested", a=[leaf, [leaf, [pause]]])])


def test_has_interrupt_step_propagates_missing_children():
    class Broken(BaseCompositeStep):
        async def execute(self, state, runtime, config=None):
            return None

        def apply_exclusions(self, exclusions):
            return None

        def _add_children_to_graph(self, graph, previous_endpoints, retry_policy):
            return previous_endpoints

        def _get_base_diagram(self):
            return ""

        def _get_child_steps(self):
            return super()._get_child_steps()

    with pytest.raises(PipelineNotImplementedError):
        has_interrupt_step([Broken("broken")])


def test_has_interrupt_step_refuses_a_step_tree_that_contains_itself():
    looping = Branches("loop", a=Add("leaf"))
    looping.branches["again"] = looping
    with pytest.raises(PipelineValueError, match="Step 'loop' contains itself through its nested steps"):
        has_interrupt_step([looping])
    holding = [Add("leaf")]
    holding.append(holding)
    with pytest.raises(PipelineValueError, match="The step list contains itself"):
        has_interrupt_step(holding)


def test_an_abandoned_sequential_run_is_collected():
    import gc
    import weakref

    class Holder:
        pass

    class Forever:
        def __await__(self):
            while True:
                yield

    class Waits(FakeStep):
        async def execute_direct(self, state, runtime, *config):
            await Forever()

    holder = Holder()
    run = execute_sequential_steps([FakeStep("gives", {"holder": holder}), Waits("waits")], {}, RUNTIME)
    holder.run = run  # a cycle through the update the suspended run has merged so far
    run.send(None)  # suspended inside the second step
    alive = weakref.ref(holder)
    del holder, run
    gc.collect()
    assert alive() is None


def test_has_interrupt_step_walks_shared_and_deeply_nested_steps():
    shared = Children("shared", a=[Add("leaf")])  # met twice, but never inside itself
    assert not has_interrupt_step([shared, Children("outer", a=[shared])])
    deep = [type("Ask", (InterruptStep,), {})("pause")]
    for _ in range(100_000):
        deep = [deep]
    assert has_interrupt_step(deep)
