"""Key-only schema inference and the schemas a pipeline hands to its graph."""

import re
from typing import Any, TypedDict

import pytest
from pydantic import BaseModel

from vorl_pipeline.exceptions import BasePipelineError, PipelineRuntimeError, PipelineValueError
from vorl_pipeline.exclusions import ExclusionSet
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.pipeline.states import RAGState
from vorl_pipeline.steps.log_step import LogStep
from vorl_pipeline.steps.no_op_step import NoOpStep
from vorl_pipeline.steps.pipeline_step import BasePipelineStep
from vorl_pipeline.steps.state_operator_step import StateOperatorStep
from vorl_pipeline.steps.terminator_step import TerminatorStep
from vorl_pipeline.utils.schema_inference import InferredPipelineSchemas, PipelineSchemaError, infer_pipeline_schemas

from pipeline_fakes import KeyedStep, SourceStep, Step


def op(name, reads=(), writes=()):
    return KeyedStep(name, reads, writes)


class ReadsOnly(BasePipelineStep):
    """Declares what it reads but not what it writes."""

    async def execute(self, state, runtime, config=None):
        return None

    @property
    def input_state_keys(self):
        return {"query"}


class GivenState(TypedDict):
    query: str


class GivenInput(BaseModel):
    query: str


class GivenOutput(TypedDict):
    answer: str


def fields(schema):
    return list(schema.__annotations__)


@pytest.mark.parametrize(
    "steps, inputs, state, outputs",
    [
        ([], [], [], []),
        ([op("s", ["query"], ["answer"])], ["query"], ["answer", "query"], ["answer"]),
        ([SourceStep("s1", ["docs"]), op("s2", ["docs", "query"], ["answer"])], ["query"], ["answer", "docs", "query"],
         ["answer", "docs"]),
        ([op("s", ["history"], ["history"])], ["history"], ["history"], ["history"]),
        ([op("s1", ["later"], ["x"]), SourceStep("s2", ["later"])], ["later"], ["later", "x"], ["later", "x"]),
        ([op("s", [{"who": "user.name"}], ["greeting"])], ["user"], ["greeting", "user"], ["greeting"]),
        ([op("s", ["b", "a", "B"], [])], ["B", "a", "b"], ["B", "a", "b"], []),
    ],
    ids=["empty", "one-step", "produced-first", "read-and-write", "read-before-write", "dotted", "code-point-order"],
)
def test_inferred_fields_and_totality(steps, inputs, state, outputs):
    inferred = infer_pipeline_schemas(steps)
    assert isinstance(inferred, InferredPipelineSchemas)
    assert [fields(inferred.input_type), fields(inferred.state_type), fields(inferred.output_type)] == [
        inputs, state, outputs]
    assert [t.__name__ for t in (inferred.input_type, inferred.state_type, inferred.output_type)] == [
        "PipelineAutoInput", "PipelineAutoState", "PipelineAutoOutput"]
    assert inferred.input_type.__required_keys__ == frozenset(inputs)
    assert not inferred.state_type.__required_keys__ and not inferred.output_type.__required_keys__
    assert all(value is Any for value in inferred.state_type.__annotations__.values())
    with pytest.raises(AttributeError):
        inferred.state_type = None


@pytest.mark.parametrize(
    "step, ending",
    [
        (KeyedStep("no_map", writes=["x"]), "opaque input keys"),
        (StateOperatorStep("operator", output_state="x", operation=lambda data: None), "opaque input keys"),
        (NoOpStep("nothing"), "opaque input keys"),
        (TerminatorStep("stop"), "opaque input keys"),
        (LogStep("log", "hello"), "opaque input keys"),
        (ReadsOnly("reads_only"), "opaque output keys"),
    ],
)
def test_inference_refuses_undeclared_steps(step, ending):
    message = (f"Cannot infer pipeline schemas because step {step.name!r} has {ending}. Declare explicit input and "
               "output keys on the step and retry.")
    with pytest.raises(PipelineSchemaError, match=re.escape(message)) as info:
        infer_pipeline_schemas([op("first", ["query"], ["docs"]), step])
    assert info.value.__cause__ is None
    assert isinstance(info.value, BasePipelineError) and isinstance(info.value, ValueError)
    assert PipelineSchemaError.code == "VORL-PIPE-SCHEMA-INFERENCE"

    step.apply_exclusions(ExclusionSet.from_list([step.name]))
    assert fields(infer_pipeline_schemas([op("first", ["query"], ["docs"]), step]).input_type) == ["query"]


DECLARED = [op("s", ["query"], ["answer"])]
OPAQUE = [Step("opaque")]


@pytest.mark.parametrize(
    "mode, given, steps, state, input_",
    [
        (None, {}, DECLARED, "PipelineAutoState", None),
        (True, {"state_type": GivenState}, DECLARED, GivenState, None),
        (None, {"input_type": GivenInput}, DECLARED, "PipelineAutoState", GivenInput),
        (None, {}, OPAQUE, RAGState, None),
        (None, {"state_type": GivenState}, OPAQUE, GivenState, None),
        (None, {"input_type": GivenInput}, OPAQUE, RAGState, GivenInput),
        (True, {"state_type": GivenState, "input_type": GivenInput}, OPAQUE, GivenState, GivenInput),
        (False, {}, DECLARED, RAGState, None),
        (1, {}, OPAQUE, RAGState, None),
        (0, {}, DECLARED, "PipelineAutoState", None),
    ],
    ids=["inferred", "state-given", "input-given", "refused", "refused-state-given", "refused-input-given",
         "both-given", "off", "truthy-not-true", "falsy-not-false"],
)
def test_graph_schemas_by_mode(mode, given, steps, state, input_):
    pipeline = Pipeline(steps, output_type=GivenOutput, infer_schema=mode, **given)
    resolved_state, resolved_input, resolved_output = pipeline._resolve_graph_schemas()
    assert (resolved_state if isinstance(state, type) else resolved_state.__name__) == state
    assert resolved_input is input_  # no input type given: the graph takes its state schema as input
    assert resolved_output is GivenOutput
    assert pipeline.state_type is given.get("state_type", RAGState)
    graph = pipeline.graph
    assert (graph.state_schema, graph.input_schema, graph.output_schema) == (
        resolved_state, input_ or resolved_state, GivenOutput)


def test_strict_mode_raises_and_leaves_no_cache():
    pipeline = Pipeline(OPAQUE, infer_schema=True)
    with pytest.raises(PipelineSchemaError, match="'opaque' has opaque input keys"):
        pipeline._resolve_graph_schemas()
    assert (pipeline._inferred_schemas, pipeline._inferred_schema_step_ids) == (None, None)
    with pytest.raises(PipelineRuntimeError, match="Failed to build the pipeline graph") as info:
        pipeline.graph
    assert isinstance(info.value.__cause__, PipelineSchemaError)


def test_inferred_schemas_are_cached_per_step_sequence():
    first, second = op("first", ["query"], ["docs"]), op("second", ["docs"], ["answer"])
    pipeline = Pipeline([first, second])
    cached = pipeline._get_inferred_schemas()
    assert pipeline._get_inferred_schemas() is cached
    pipeline.build_graph()
    assert pipeline.graph.state_schema is cached.state_type  # rebuilds reuse the classes

    pipeline.steps.reverse()  # a change of order, made without add_step
    reordered = pipeline._get_inferred_schemas()
    assert reordered is not cached and fields(reordered.input_type) == ["docs", "query"]

    pipeline.add_step(op("third", ["topic"], []))
    assert "topic" in fields(pipeline._get_inferred_schemas().input_type)


@pytest.mark.parametrize(
    "input_schema, output_schema, message",
    [
        (dict, None, "input_schema must be a TypedDict or a Pydantic model."),
        (None, GivenInput(query="q"), "output_schema must be a TypedDict or a Pydantic model."),
        (dict, dict, "input_schema must be a TypedDict or a Pydantic model."),
    ],
)
def test_custom_tool_schemas_are_checked(input_schema, output_schema, message):
    pipeline = Pipeline()
    assert pipeline._validate_schema_structures(GivenState, GivenInput) is None
    assert pipeline._validate_schema_structures(None, None) is None
    with pytest.raises(PipelineValueError, match=re.escape(message)):
        pipeline._validate_schema_structures(input_schema, output_schema)


async def test_a_pipeline_of_leaf_steps_runs_on_its_inferred_state():
    pipeline = Pipeline([
        StateOperatorStep("retrieve", output_state="docs", operation=lambda data: [data["query"]], input_map=["query"]),
        StateOperatorStep("answer", output_state="answer", operation=lambda data: f"{len(data['docs'])} doc",
                          input_map=["docs"]),
    ])
    assert pipeline.graph.state_schema.__name__ == "PipelineAutoState"
    assert await pipeline.invoke({"query": "q"}) == {"query": "q", "docs": ["q"], "answer": "1 doc"}
