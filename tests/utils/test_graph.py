"""Graph edges between step nodes, and the parallel-safety search."""

import operator
from typing import Annotated, TypedDict

import pytest
from langgraph.graph import END, START, StateGraph

from vorl_pipeline.exceptions import PipelineTypeError
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps.pipeline_step import BasePipelineStep
from vorl_pipeline.steps.subgraph_step import SubgraphStep
from vorl_pipeline.utils.graph import _check_branch_for_steps, check_non_parallelizable_steps, create_edge


class RecordingGraph:
    def __init__(self):
        self.calls = []

    def add_edge(self, source, target):
        self.calls.append((source, target))


@pytest.mark.parametrize(
    ("sources", "calls"),
    [
        ("a", [("a", "x")]),
        (START, [(START, "x")]),
        (["a"], [("a", "x")]),
        (("a",), [("a", "x")]),
        (["a", "b"], [(["a", "b"], "x")]),
        (("a", "b"), [(["a", "b"], "x")]),
        (["a", "b", "a"], [(["a", "b", "a"], "x")]),
        ([START], [(START, "x")]),
        ([START, "a"], [(START, "x"), ("a", "x")]),
        ([START, "a", "b"], [(START, "x"), (["a", "b"], "x")]),
        (["a", START, START], [(START, "x"), ("a", "x")]),
        ([], []),
    ],
)
def test_create_edge_calls(sources, calls):
    graph = RecordingGraph()
    before = list(sources) if isinstance(sources, list) else sources
    create_edge(graph, sources, "x")
    assert graph.calls == calls
    assert sources == before


@pytest.mark.parametrize("sources", [None, {"a", "b"}, 3, {"a": 1}, ["a", 3]])
def test_create_edge_refuses_other_sources(sources):
    graph = RecordingGraph()
    with pytest.raises(PipelineTypeError) as info:
        create_edge(graph, sources, "x")
    assert info.value.args[0].startswith("Edge sources must be a node name or a list or tuple of node names, got ")
    assert info.value.args[0].endswith(". Pass node names and retry.")
    assert graph.calls == []


class State(TypedDict):
    trail: Annotated[list[str], operator.add]


async def test_fan_in_from_a_list_runs_in_a_real_graph():
    graph = StateGraph(State)
    for name in ("a", "b", "c", "join"):
        graph.add_node(name, lambda state, name=name: {"trail": [name]})
    create_edge(graph, [START], "a")
    create_edge(graph, ("a",), "b")
    create_edge(graph, ["a"], "c")
    create_edge(graph, ["b", "c"], "join")
    create_edge(graph, "join", END)
    result = await graph.compile().ainvoke({"trail": []})
    assert result["trail"][0] == "a" and sorted(result["trail"][1:3]) == ["b", "c"] and result["trail"][3:] == ["join"]


def test_create_edge_passes_graph_errors_on():
    graph = StateGraph(State)
    graph.add_node("a", lambda state: {})
    create_edge(graph, [START, "missing"], "a")
    with pytest.raises(ValueError):
        graph.compile()


class Step:
    def __init__(self, name):
        self.name = name


class GoToStep(Step):
    pass


class JumpStep(GoToStep):
    pass


class Composite(Step):
    def __init__(self, name, children):
        super().__init__(name)
        self.children = children

    def _get_child_steps(self):
        return self.children


REFUSED = (GoToStep,)


@pytest.mark.parametrize(
    ("branches", "found"),
    [
        ({}, []),
        ({"b": GoToStep("jump")}, ["'jump' (GoToStep) in branch 'b'"]),
        (
            {"b": [GoToStep("g0"), Step("s"), JumpStep("g2")]},
            ["'g0' (GoToStep) at position 0 in branch 'b'", "'g2' (JumpStep) at position 2 in branch 'b'"],
        ),
        (
            {"b": [Step("s"), Step("t"), [Step("u"), GoToStep("jump")]], "c": [[[GoToStep("deep")]]]},
            ["'jump' (GoToStep) at position 1 in branch 'b[2]'", "'deep' (GoToStep) at position 0 in branch 'c[0][0]'"],
        ),
        ({"b": (GoToStep("g"),), "c": {"k": GoToStep("g")}}, []),
        (
            {"b": [Composite("cond", [Step("x"), GoToStep("jump")])], "c": Composite("sub", [Composite("inner", [GoToStep("g")])])},
            ["'jump' (GoToStep) at position 1 in branch 'b.cond'", "'g' (GoToStep) at position 0 in branch 'c.sub.inner'"],
        ),
    ],
)
def test_check_non_parallelizable_steps(branches, found):
    assert check_non_parallelizable_steps(branches, REFUSED) == found


def test_check_branch_for_steps_with_a_path():
    assert _check_branch_for_steps([GoToStep("g")], "b", REFUSED, "[3]") == ["'g' (GoToStep) at position 0 in branch 'b[3]'"]
    assert _check_branch_for_steps("not a step", "b", REFUSED) == []


class Noop(BasePipelineStep):
    async def execute(self, state, runtime, config=None):
        return None


class GoToNoop(Noop):
    pass


def test_the_search_leaves_nested_pipelines_alone():
    # a nested pipeline jumps in a graph of its own, whether a subgraph step holds it or it stands in the branch
    inner = Pipeline([Noop("t"), GoToNoop("g")], state_type=State, name="inner")
    branches = {"b": [Noop("s"), inner], "c": SubgraphStep("nested", inner), "d": [Composite("cond", [GoToNoop("h")])]}
    assert check_non_parallelizable_steps(branches, (GoToNoop,)) == ["'h' (GoToNoop) at position 0 in branch 'd.cond'"]
