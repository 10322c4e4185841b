"""State schemas: checks, output filtering and JSON schemas."""

from typing import TypedDict

import pytest
from langgraph.types import Command
from pydantic import BaseModel, ValidationError

from vorl_pipeline.exceptions import PipelineTypeError, PipelineValueError
from vorl_pipeline.utils.schema import filter_output_by_schema, get_json_schema, is_typeddict_or_basemodel, validate_schema


class AB(TypedDict):
    b: int
    a: int


class ABC(AB, total=False):
    c: str


class Model(BaseModel):
    a: int
    b: int = 2


class Other(BaseModel):
    a: int
    z: str = "z"


@pytest.mark.parametrize(
    ("hint", "expected"),
    [(AB, True), (ABC, True), (Model, True), (BaseModel, True), (dict, False), (int, False), (Model(a=1), False), ("AB", False), (None, False)],
)
def test_is_typeddict_or_basemodel(hint, expected):
    assert is_typeddict_or_basemodel(hint) is expected


@pytest.mark.parametrize(
    ("args", "expected"),
    [((AB,), AB), ((Model, True), Model), ((None, True), None), ((None, True, AB), None), ((None, False, int), int)],
)
def test_validate_schema_accepts(args, expected):
    assert validate_schema(*args) is expected


@pytest.mark.parametrize(
    ("args", "message"),
    [
        ((None,), "Schema cannot be None when allow_none is False and no default is provided. Pass a schema or a default and retry."),
        ((dict, True), "Schema <class 'dict'> must be a TypedDict or Pydantic BaseModel. Pass a TypedDict or a Pydantic model and retry."),
        ((3,), "Schema 3 must be a TypedDict or Pydantic BaseModel. Pass a TypedDict or a Pydantic model and retry."),
    ],
)
def test_validate_schema_refuses(args, message):
    with pytest.raises(PipelineValueError) as info:
        validate_schema(*args)
    assert info.value.args == (message,)


@pytest.mark.parametrize(
    ("result", "schema", "expected"),
    [
        ({"a": 1, "c": 3, "b": 2}, AB, {"b": 2, "a": 1}),
        ({"a": 1, "x": 0}, AB, {"a": 1}),
        ({}, AB, {}),
        ({"c": "k", "a": 1}, ABC, {"a": 1, "c": "k"}),
        (Other(a=4), AB, {"a": 4}),
        ({"a": "5"}, Model, {"a": 5, "b": 2}),
        (Other(a=1, z="q"), Model, {"a": 1, "b": 2}),
        (Model(a=3, b=4), Model, {"a": 3, "b": 4}),
    ],
)
def test_filter_output_by_schema(result, schema, expected):
    before = dict(result) if isinstance(result, dict) else None
    filtered = filter_output_by_schema(result, schema)
    assert filtered == expected and list(filtered) == list(expected)
    assert filtered is not result
    if before is not None:
        assert result == before


@pytest.mark.parametrize("result", ["text", None, ["a"], Command(goto="x")])
def test_filter_refuses_results_that_are_not_mappings(result):
    with pytest.raises(PipelineTypeError) as info:
        filter_output_by_schema(result, AB)
    assert "by the TypedDict schema AB" in info.value.args[0]


def test_filter_errors():
    with pytest.raises(PipelineValueError) as info:
        filter_output_by_schema(object(), dict)
    assert info.value.args == (
        "Unsupported schema type: <class 'dict'>. Must be a TypedDict or a Pydantic model. Pass one of these and retry.",
    )
    with pytest.raises(ValidationError):
        filter_output_by_schema({"b": 1}, Model)


def test_get_json_schema():
    for fallback in (None, dict, int):
        schema = get_json_schema(fallback)
        assert schema == {"type": "object"}
        schema["changed"] = True
    assert get_json_schema(None) == {"type": "object"}
    assert set(get_json_schema(AB)["properties"]) == {"a", "b"}
    assert get_json_schema(Model) == Model.model_json_schema()
