"""transform, bundle and copy: names, what they read, and the state updates they write."""

import operator
import re
import threading
from collections import OrderedDict, defaultdict, deque
from typing import Annotated, Any, TypedDict

import pytest
from pydantic import BaseModel

from vorl_pipeline.exceptions import PipelineValueError
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps._func import bundle, copy, transform

from support.step_places import places


class State(TypedDict, total=False):
    log: Annotated[list, operator.add]
    a: Any
    b: Any
    k: Any
    user_id: Any
    out: Any
    x: Any
    y: Any
    z: Any


async def run(step, state):
    return await Pipeline([step], state_type=State).invoke(state)


def sort(data):
    return sorted(data["a"])


@pytest.mark.parametrize(
    "operation, pattern",
    [(sort, r"sort__[a-z0-9]{6}"), (lambda data: data, r"Transform__[a-z0-9]{6}")],
    ids=["named-function", "lambda"],
)
def test_transform_names_the_step_after_its_operation(operation, pattern):
    assert re.fullmatch(pattern, transform(operation, ["a"], output_state="out").name)


async def test_transform_reads_through_the_input_map_when_given():
    step = transform(lambda data: data["value"], ["a"], output_state="out", input_map={"value": "b"})
    assert (await run(step, {"a": 1, "b": 2}))["out"] == 2


@pytest.mark.parametrize(
    "input_states, state, expected",
    [
        (["a", "b"], {"a": 1, "b": 2}, {"a": 1, "b": 2}),
        ({"id": "user_id"}, {"user_id": 7}, {"id": 7}),
    ],
    ids=["key-list", "field-mapping"],
)
async def test_bundle_gathers_values(input_states, state, expected):
    assert (await run(bundle(input_states, "out"), state))["out"] == expected


async def test_bundle_reads_a_shared_source_once_and_ignores_later_changes_to_the_callers_mapping():
    mapping = {"x": "k", "y": "k"}
    step = bundle(mapping, "out")
    mapping["z"] = "missing"
    assert step.input_map == {"k": "k"}
    assert (await run(step, {"k": [1]}))["out"] == {"x": [1], "y": [1]}


@pytest.mark.parametrize(
    "source, target, state, expected",
    [
        ("a", "b", {"a": 1}, {"b": 1}),
        ("a", ["x", "y"], {"a": 1}, {"x": 1, "y": 1}),
        ("a", ["x"], {"a": 1}, {"x": [1]}),
        (["a", "b"], "out", {"a": 1, "b": 2}, {"out": [1, 2]}),
        (["a", "b"], ["x", "y"], {"a": 1, "b": 2}, {"x": 1, "y": 2}),
        (["a"], ["b"], {"a": 1}, {"b": [1]}),
    ],
    ids=["one-to-one", "one-to-many", "one-to-one-list", "many-to-one", "pairwise", "one-list-to-one-list"],
)
async def test_copy_updates(source, target, state, expected):
    result = await run(copy(source, target), state)
    assert {key: result[key] for key in expected} == expected


class Record(BaseModel):
    tags: list[str]


class Tags(list):
    pass


def counter():
    yield 1


# Values of every kind a state may hold.
VALUES = {
    "nested containers": lambda: {"n": [1, {"m": [2]}]},
    "data model": lambda: Record(tags=["t"]),
    "lock": threading.Lock,
    "generator": counter,
    "OrderedDict": lambda: OrderedDict([("b", [1]), ("a", [2])]),
    "defaultdict": lambda: defaultdict(list, {"k": [1]}),
    "deque": lambda: deque([[1]], maxlen=5),
    "list subclass": lambda: Tags([[1]]),
}

PLACES = places(State, ["x", "y", "out"])


@pytest.mark.parametrize("place", PLACES)
@pytest.mark.parametrize("value", VALUES)
@pytest.mark.parametrize("make", [lambda: copy("a", ["x", "y"]), lambda: bundle({"x": "a", "y": "a"}, "out")],
                         ids=["copy", "bundle"])
async def test_outputs_fed_from_one_input_hold_the_very_object_read(make, value, place):
    held = VALUES[value]()
    pipeline = Pipeline(PLACES[place](make()), state_type=State, input_type=State)
    result = await pipeline.invoke({"a": held, "log": ["start"]})
    x, y = (result["x"], result["y"]) if "x" in result else (result["out"]["x"], result["out"]["y"])
    assert x is y is held and result["log"] == ["start"]


def test_copy_refuses_lists_of_different_lengths():
    with pytest.raises(PipelineValueError, match="Input and output lists must have the same length"):
        copy(["a", "b"], ["x"])


def test_transform_without_output_state_is_an_argument_error():
    with pytest.raises(TypeError):
        transform(sort)
