"""Graph building and compilation, interrupt points, the pipeline-level fallback handler and Mermaid text."""

import functools
import logging

import pytest
from langgraph.graph import END, START

from vorl_pipeline.exceptions import PipelineRuntimeError, PipelineTypeError
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps.terminator_step import TerminatorStep
from vorl_pipeline.steps.pipeline_step import BasePipelineStep

from pipeline_fakes import DrawingStep, Step, is_built
from pipeline_fakes import steps as names



needs_subgraph = pytest.mark.skipif(not is_built("vorl_pipeline.steps._func"), reason="no subgraph factory yet")


@pytest.mark.parametrize(
    "make_steps, excluded, nodes, edges",
    [
        (lambda: names("a", "b"), [], ["a", "b"], {(START, "a"), ("a", "b"), ("b", END)}),
        (lambda: names("a", "b"), ["a"], ["b"], {(START, "b"), ("b", END)}),
        (lambda: names("a", "b"), ["a", "b"], [], {(START, END)}),
        (lambda: [Step("a"), TerminatorStep("stop"), Step("b")], [], ["a", "stop"],
         {(START, "a"), ("a", "stop"), ("stop", END)}),
        (lambda: [Step("a"), TerminatorStep("stop"), Step("b")], ["stop"], ["a", "b"],
         {(START, "a"), ("a", "b"), ("b", END)}),
    ],
    ids=["plain", "first-excluded", "all-excluded", "terminator", "excluded-terminator"],
)
def test_graph_shape(make_steps, excluded, nodes, edges, caplog):
    pipeline = Pipeline(make_steps())
    with caplog.at_level(logging.DEBUG, logger="Pipeline"):
        pipeline.exclusions.exclude(*excluded)
    graph = pipeline.graph
    assert list(graph.nodes) == nodes and graph.edges == edges
    assert pipeline._app is not None
    skipped = [r.getMessage() for r in caplog.records if r.getMessage().startswith("Skipping excluded step: ")]
    assert skipped == [f"Skipping excluded step: {name}" for name in excluded]


def test_each_build_is_new_and_reused_until_a_change():
    pipeline = Pipeline(names("a"))
    first_graph, first_app = pipeline.graph, pipeline._ensure_app_compiled()
    assert pipeline.graph is first_graph and pipeline._ensure_app_compiled() is first_app
    pipeline.build_graph()
    assert pipeline.graph is not first_graph and pipeline._app is not first_app


@pytest.mark.parametrize(
    "value, normalised", [(None, None), ("*", "*"), ("a", ["a"]), (("a", "b"), ["a", "b"]), (["b"], ["b"])])
def test_interrupt_points_are_normalised(value, normalised):
    assert Pipeline._normalize_interrupt_points(value) == normalised


def test_interrupt_points_reach_the_compiled_graph():
    app = Pipeline(names("a", "b"), interrupt_before="b", interrupt_after=("a",))._ensure_app_compiled()
    assert (app.interrupt_before_nodes, app.interrupt_after_nodes) == (["b"], ["a"])


@pytest.mark.parametrize("fallback", ["text", {"step": 1}])
def test_a_fallback_of_the_wrong_kind_fails_the_build(fallback):
    with pytest.raises(PipelineTypeError, match="^fallback must be a pipeline step or a list of pipeline steps, not"):
        Pipeline(names("a"), fallback=fallback)
    pipeline = Pipeline(names("a"))
    pipeline.fallback = fallback  # a setting assigned later shows at the build
    with pytest.raises(PipelineRuntimeError, match="Failed to build the pipeline graph") as info:
        pipeline.build_graph()
    assert isinstance(info.value.__cause__, PipelineTypeError)
    assert str(info.value.__cause__) == (
        "fallback must be a pipeline step or a list of pipeline steps. Pass a step or a list of steps and retry.")


def test_a_fallback_step_becomes_the_default_node_error_handler():
    rescue = Step("rescue")
    pipeline = Pipeline(names("a"), fallback=rescue)
    graph = pipeline.graph
    handler = graph._node_defaults.error_handler
    assert isinstance(handler, functools.partial) and handler.args == (rescue,)
    assert handler.func == pipeline._pipeline_error_handler
    assert "rescue" not in graph.nodes and "__default_error_handler__" in graph.nodes


def test_catch_is_checked_whenever_the_handler_is_installed():
    pipeline = Pipeline(names("a"))
    pipeline.catch = [ValueError]
    pipeline.fallback = Step("rescue")
    with pytest.raises(PipelineRuntimeError) as info:
        pipeline.build_graph()
    assert isinstance(info.value.__cause__, PipelineTypeError)
    assert "'catch' must be a non-empty tuple" in str(info.value.__cause__)


def test_mermaid_of_leaf_steps_and_of_an_empty_pipeline():
    assert Pipeline().get_mermaid_diagram() == "graph TD;"
    lines = Pipeline(names("step_a", "step_b")).get_mermaid_diagram().split("\n")
    assert lines[:3] == ["graph TD;", "step_a", "step_b"]
    assert set(lines[3:]) == {f"{START} --> step_a", "step_a --> step_b", f"step_b --> {END}"}


def test_mermaid_draws_names_that_are_no_ids_under_ids_of_their_own_with_the_names_as_labels():
    lines = Pipeline(names("my step", "end")).get_mermaid_diagram().split("\n")
    assert lines[:3] == ["graph TD;", 'node__my_20step["my step"]', 'node__end["end"]']
    assert set(lines[3:]) == {
        f'{START} --> node__my_20step["my step"]', 'node__my_20step["my step"] --> node__end["end"]',
        f'node__end["end"] --> {END}',
    }
    drawn = 'a --> node__b_20c["b c"]'
    lines = Pipeline(names("a") + [DrawingStep("b c", drawn)]).get_mermaid_diagram().split("\n")
    assert lines.count(drawn) == 1 and lines[-1] == drawn


@pytest.mark.parametrize(
    "diagram, kept",
    [
        ("a --> b", False),
        ("graph TD;\n    a --> b", False),
        ("a --> bee", True),  # a longer line is another edge
        ("xa --> b", True),
    ],
)
def test_mermaid_leaves_out_only_edges_a_step_already_draws(diagram, kept):
    step_lines = [line for line in diagram.split("\n") if line != "graph TD;"]
    lines = Pipeline(names("a") + [DrawingStep("b", diagram)]).get_mermaid_diagram().split("\n")
    base = lines[: -len(step_lines)]
    assert lines[-len(step_lines):] == step_lines
    assert ("a --> b" in base) is kept
    assert {f"{START} --> a", f"b --> {END}"} <= set(base)


def test_mermaid_keeps_step_diagrams_of_excluded_steps_whole():
    pipeline = Pipeline(names("a") + [DrawingStep("d", "d -.-> elsewhere\n")])
    pipeline.exclusions.exclude("d")
    diagram = pipeline.get_mermaid_diagram()
    assert diagram.endswith("\nd -.-> elsewhere\n")
    assert "\nd\n" not in diagram


class Failing(BasePipelineStep):
    async def execute(self, state, runtime, config=None):
        raise ValueError("boom")


class Writing(BasePipelineStep):
    async def execute(self, state, runtime, config=None):
        return {"response": "rescued", "context": state.get("user_query", "")}


@needs_subgraph
def test_a_list_fallback_becomes_a_nested_pipeline_without_an_output_map():
    pipeline = Pipeline(names("a"), fallback=[Writing("rescue")])
    first = pipeline.graph._node_defaults.error_handler.args[0]
    assert first.subgraph.steps == pipeline.fallback and first.subgraph.state_type is pipeline.graph.state_schema
    assert first.output_state_map is None
    pipeline.build_graph()
    assert pipeline.graph._node_defaults.error_handler.args[0].name != first.name


@needs_subgraph
async def test_a_list_fallback_writes_only_what_it_wrote():
    pipeline = Pipeline([Failing("fails")], fallback=[Writing("rescue")])
    result = await pipeline.invoke({"user_query": "q", "chunks": ["kept"]})
    assert result == {"user_query": "q", "chunks": ["kept"], "response": "rescued", "context": "q"}
