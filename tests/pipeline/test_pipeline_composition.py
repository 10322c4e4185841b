"""The pipe, left-shift and right-shift operators of pipelines."""

import re
from typing import TypedDict

import pytest

from vorl_pipeline.exceptions import PipelineValueError
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.pipeline.states import RAGState

from pipeline_fakes import Step, is_built



needs_subgraph = pytest.mark.skipif(not is_built("vorl_pipeline.steps._func"), reason="no subgraph factory yet")


class AnswerState(TypedDict):
    user_query: str
    answer: str


class OtherState(TypedDict):
    unrelated: str


@pytest.fixture
def operands():
    p = Pipeline([Step("p1")], state_type=RAGState, recursion_limit=50, name="outer")
    q = Pipeline([Step("q1")], state_type=RAGState, recursion_limit=70, name="inner")
    return p, q, Step("s")


def step_names(pipeline):
    return [step.name for step in pipeline.steps]


@pytest.mark.parametrize(
    "combine, names, limit, name",
    [
        (lambda p, q, s: p | q, ["p1", "q1"], 30, None),
        (lambda p, q, s: p | s, ["p1", "s"], 30, None),
        (lambda p, q, s: p << s, ["p1", "s"], 50, "outer"),
        pytest.param(lambda p, q, s: p << q, ["p1", "inner"], 50, "outer", marks=needs_subgraph),
        pytest.param(lambda p, q, s: p >> s, ["s", "outer"], 50, None, marks=needs_subgraph),
        pytest.param(lambda p, q, s: p >> q, ["q1", "outer"], 70, "inner", marks=needs_subgraph),
    ],
    ids=["pipe-pipeline", "pipe-step", "lshift-step", "lshift-pipeline", "rshift-step", "rshift-pipeline"],
)
def test_operator_results(operands, combine, names, limit, name):
    p, q, s = operands
    before = (list(p.steps), list(q.steps))
    result = combine(p, q, s)
    assert (step_names(result), result.recursion_limit, result.name) == (names, limit, name)
    assert result.state_type is RAGState and result._state_type_explicit
    assert (p.steps, q.steps) == before and result.steps is not p.steps
    assert result._graph is None and p._graph is None


def test_piped_steps_are_shared_and_the_state_type_becomes_explicit(operands):
    p, _, s = operands
    loose = Pipeline([Step("a")])
    piped = loose | s
    assert piped.state_type is RAGState and piped._state_type_explicit
    assert piped.steps[0] is loose.steps[0] and piped.steps[1] is s
    piped.exclusions.exclude("a")
    assert loose.steps[0].is_excluded


def test_pipe_refuses_different_state_types_and_unknown_operands(operands):
    p, _, _ = operands
    other = Pipeline([Step("o")], state_type=AnswerState)
    with pytest.raises(PipelineValueError, match=re.escape(
            "Cannot combine pipelines with different state types. Use pipelines that share the same state type.")):
        p | other
    assert step_names(p) == ["p1"] and step_names(other) == ["o"]
    for combine in (lambda: p | 3, lambda: p << "x", lambda: p >> None):
        with pytest.raises(TypeError):
            combine()


@needs_subgraph
@pytest.mark.parametrize(
    "inner_state, inner_name, keys",
    [(AnswerState, "answers", {"user_query"}), (AnswerState, None, {"user_query"}), (OtherState, "other", set())],
)
def test_nested_pipeline_maps_the_shared_keys(inner_state, inner_name, keys):
    outer = Pipeline([Step("a")])
    inner = Pipeline([Step("b")], state_type=inner_state, name=inner_name)
    nested = (outer << inner).steps[-1]
    assert nested.subgraph is inner
    assert nested.input_map == {key: key for key in keys}
    assert nested.output_state_map == nested.input_map and nested.output_state_map is not nested.input_map
    if inner_name:
        assert nested.name == inner_name
    else:
        assert re.fullmatch(r"Subgraph__[a-z0-9]{6}", nested.name)
