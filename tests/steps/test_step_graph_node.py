"""The node a step adds to the graph: called and described as the step's bound `_execute_step`, its replacement
when the step has one, wherever the step stands."""

import asyncio
import copy
import gc
import inspect
import operator
import pickle
import weakref
from typing import Annotated, TypedDict

import pytest
from langgraph._internal._runnable import RunnableCallable
from langgraph.graph import StateGraph
from langgraph.runtime import Runtime

from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps.pipeline_step import BasePipelineStep
from vorl_pipeline.steps.terminator_step import TerminatorStep

from support.step_places import places


class State(TypedDict, total=False):
    x: int
    out: int
    trail: Annotated[list, operator.add]


class Counting(BasePipelineStep):
    async def execute(self, state, runtime, config=None):
        return {"out": state["x"] + 1, "trail": [self.name]}


class OwnExecuteStep(Counting):
    async def _execute_step(self, state, runtime, config=None):
        update = await super()._execute_step(state, runtime, config)
        return {**update, "out": update["out"] * 100}


def added_runnable(step):
    graph = StateGraph(State)
    step.add_to_graph(graph, [])
    return graph.nodes[step.name].runnable


def added_node(step):
    return added_runnable(step).afunc


@pytest.mark.parametrize("step", [Counting("count"), TerminatorStep("end")], ids=["step", "terminator"])
def test_the_node_describes_itself_as_the_bound_method(step):
    node, bound = added_node(step), step._execute_step
    assert inspect.signature(node) == inspect.signature(bound)
    assert inspect.iscoroutinefunction(node)
    assert node.__self__ is step and node.__func__ is bound.__func__
    assert (node.__name__, node.__qualname__, node.__doc__) == (bound.__name__, bound.__qualname__, bound.__doc__)


CALLS = {
    "positional": (({"x": 1}, None), {}),
    "positional with config": (({"x": 1}, None, {}), {}),
    "as the graph calls it": (({"x": 1},), {"runtime": None, "config": {}}),
    "keywords reversed": (({"x": 1},), {"config": {}, "runtime": None}),
    "runtime keyword only": (({"x": 1},), {"runtime": None}),
    "every argument by keyword": ((), {"state": {"x": 1}, "runtime": None}),
    "nothing": ((), {}),
    "no runtime": (({"x": 1},), {}),
    "too many": (({"x": 1}, None, {}, 4), {}),
    "runtime twice": (({"x": 1}, None), {"runtime": None}),
    "unknown keyword": (({"x": 1}, None), {"bogus": 1}),
}


@pytest.mark.parametrize("args, kwargs", list(CALLS.values()), ids=list(CALLS))
def test_the_node_takes_the_calls_the_bound_method_takes(args, kwargs):
    step = Counting("count")

    def outcome(node):
        try:
            running = node(*args, **kwargs)
        except TypeError as error:
            return "TypeError", str(error)
        return "update", asyncio.run(running)

    assert outcome(added_node(step)) == outcome(step._execute_step)


def task_config():
    return {"configurable": {"__pregel_runtime": Runtime(context=None)}}


RUNNABLE_CALLS = {
    "as the graph runs it": ((task_config(),), {}),
    "config by keyword": ((), {"config": task_config()}),
    "runtime given": (({},), {"runtime": None}),
    "no runtime": (({"configurable": {}},), {}),
    "no config": ((), {}),
    "unknown keyword": ((task_config(),), {"bogus": 1}),
}


@pytest.mark.parametrize("args, kwargs", list(RUNNABLE_CALLS.values()), ids=list(RUNNABLE_CALLS))
def test_the_graph_runs_the_node_as_it_runs_the_bound_method(args, kwargs):
    step = Counting("count")

    def outcome(runnable):
        try:
            return "update", asyncio.run(runnable.ainvoke({"x": 1}, *args, **kwargs))
        except (TypeError, ValueError) as error:
            return type(error).__name__, str(error)

    def refusal(runnable):
        with pytest.raises(TypeError) as raised:
            runnable.invoke({"x": 1}, *args, **kwargs)
        return str(raised.value)

    wrapped = RunnableCallable(None, step._execute_step, name="count", trace=False)
    assert outcome(added_runnable(step)) == outcome(wrapped)
    assert refusal(added_runnable(step)) == refusal(wrapped)


def test_a_copied_or_pickled_node_is_the_bound_method_of_the_copy():
    step = Counting("count")
    node = added_node(step)
    for copied in (copy.deepcopy(node), pickle.loads(pickle.dumps(node))):
        assert inspect.ismethod(copied) and copied.__self__ is not step
        assert copied.__self__.name == "count"
        assert asyncio.run(copied({"x": 1}, None)) == {"out": 2, "trail": ["count"]}
    assert copy.copy(node).__self__ is step


def test_a_step_held_only_by_its_node_in_a_cycle_is_collected():
    step = Counting("count")
    pipeline = Pipeline([step], state_type=State)
    asyncio.run(pipeline.invoke({"x": 1}))
    step.pipeline = pipeline  # step -> pipeline -> graph -> node -> step
    gone = weakref.ref(step)
    del step, pipeline
    gc.collect()
    assert gone() is None


class Holder:
    pass


class ReadsLate:
    """Reads the held node from a finalizer that runs while the collector clears the node's cycle."""

    def __init__(self, holder, seen):
        self.holder, self.seen = weakref.ref(holder), seen

    def __del__(self):
        node = self.holder().nodes[0]
        self.seen.append((node.__self__.name, copy.copy(node).__self__.name))


class Trigger:
    def __init__(self, holder, box, seen):
        self.holder, self.box, self.seen = holder, box, seen

    def __del__(self):
        self.box.append(ReadsLate(self.holder, self.seen))


def test_a_node_reached_while_its_cycle_is_cleared_still_holds_its_step():
    seen = []
    step = Counting("count")
    node = added_node(step)
    box = []  # a garbage cycle made after the node, cleared before the node's
    box.append(box)
    holder = Holder()
    holder.nodes, holder.me = (node,), holder
    box.append(Trigger(holder, box, seen))
    del node, box, holder
    gc.collect()
    assert seen == [("count", "count")]


def replaced_on_the_instance():
    step = Counting("count")
    inherited = step._execute_step

    async def replaced(state, runtime, config=None):
        update = await inherited(state, runtime, config)
        return {**update, "out": -update["out"]}

    step._execute_step = replaced
    return step


PLACES = places(State, ["out", "trail"])


@pytest.mark.parametrize("place", list(PLACES))
@pytest.mark.parametrize("make, expected", [(lambda: Counting("count"), 2), (lambda: OwnExecuteStep("count"), 200),
                                            (replaced_on_the_instance, -2)],
                         ids=["base node", "subclass node", "instance node"])
async def test_the_node_that_runs_is_the_steps_own(place, saver, make, expected):
    pipeline = Pipeline(PLACES[place](make()), state_type=State, checkpointer=saver)
    result = await pipeline.invoke({"x": 1, "trail": ["start"]}, thread_id="t")
    assert (result["out"], result["trail"]) == (expected, ["start", "count"])
