"""TerminatorStep wiring and the NoOpStep."""

import operator
from typing import Annotated, TypedDict

import pytest
from langgraph.graph import END, START, StateGraph
from langgraph.runtime import Runtime
from langgraph.types import Command, RetryPolicy
from pydantic import BaseModel

from step_graphs import run_steps
from vorl_pipeline.steps.no_op_step import NoOpStep
from vorl_pipeline.steps.step_error_handler.raise_step_error_handler import RaiseStepErrorHandler
from vorl_pipeline.steps.terminator_step import TerminatorStep


class Trail(TypedDict, total=False):
    trail: Annotated[list[str], operator.add]


def graph_with(*names):
    graph = StateGraph(Trail)
    for name in names:
        graph.add_node(name, NoOpStep(name)._execute_step)
    return graph


@pytest.mark.parametrize(
    ("previous", "edges"),
    [
        (["a", "b"], {("a", "stop"), ("b", "stop"), ("stop", END)}),
        ([START], {(START, "stop"), ("stop", END)}),
        ([], {("stop", END)}),
    ],
)
def test_terminator_joins_each_endpoint_and_leads_to_the_end(previous, edges):
    graph = graph_with("a", "b")
    assert TerminatorStep("stop").add_to_graph(graph, previous) == []
    assert graph.edges == edges
    assert not graph.waiting_edges


OWN, PASSED = RetryPolicy(max_attempts=2), RetryPolicy(max_attempts=3)


@pytest.mark.parametrize(
    ("own", "passed", "expected"), [(OWN, PASSED, OWN), (None, PASSED, PASSED), (None, None, None)]
)
def test_terminator_prefers_its_own_retry_policy(own, passed, expected):
    step = TerminatorStep("stop")
    step.retry_policy = own
    graph = StateGraph(Trail)
    step.add_to_graph(graph, [START], passed)
    assert graph.nodes["stop"].retry_policy == expected


class Model(BaseModel):
    x: int = 1


@pytest.mark.parametrize("state", [{"x": 1}, Model(), Command(goto="x"), None], ids=["dict", "model", "command", "none"])
@pytest.mark.parametrize("step_type", [NoOpStep, TerminatorStep])
async def test_execute_writes_nothing(step_type, state):
    assert await step_type("s").execute(state, Runtime(context={})) is None


@pytest.mark.parametrize("step_type", [NoOpStep, TerminatorStep])
def test_declared_keys_and_defaults(step_type):
    step = step_type("s")
    assert step.output_state_keys == set()
    assert step.output_state_keys is not step.output_state_keys
    assert step.input_state_keys is None
    assert isinstance(step.error_handler, RaiseStepErrorHandler)
    assert step.retry_policy is None and not step.is_cache_enabled


async def test_a_no_op_node_leaves_the_state_as_it_was():
    assert await run_steps(Trail, [NoOpStep("a"), NoOpStep("b")], {"trail": ["x"]}) == {"trail": ["x"]}
    assert await NoOpStep("a").execute_direct({"trail": ["x"]}, Runtime(context={})) is None
