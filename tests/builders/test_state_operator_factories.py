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
from vorl_pipeline.steps._func import bundle, copy, if_else, no_op, parallel, subgraph, transform, try_catch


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


def counter():
    yield 1


# The same step standing where steps stand.
PLACES = {
    "top level": lambda step: step,
    "branch": lambda step: if_else(lambda state: True, step, no_op()),
    "try-catch body": lambda step: try_catch(step),
    "squashed parallel branch": lambda step: parallel([step]),
    "nested pipeline": lambda step: subgraph(Pipeline([step], state_type=State)),
}


@pytest.mark.parametrize("place", PLACES)
@pytest.mark.parametrize("make", [lambda: copy("a", ["x", "y"]), lambda: bundle({"x": "a", "y": "a"}, "out")],
                         ids=["copy", "bundle"])
async def test_outputs_copy_plain_containers_and_hand_other_objects_on(make, place):
    lock, generator = threading.Lock(), counter()
    value = {"n": [1, {"m": [2]}], "record": Record(tags=["t"]), "lock": lock, "generator": generator}
    pipeline = Pipeline([PLACES[place](make())], state_type=State, input_type=State)
    result = await pipeline.invoke({"a": value, "log": ["start"]})
    x, y = (result["x"], result["y"]) if "x" in result else (result["out"]["x"], result["out"]["y"])
    assert x == y == value and result["log"] == ["start"]
    assert x is not y and x["n"] is not y["n"] and x["n"][1]["m"] is not y["n"][1]["m"]
    assert x["record"] is not y["record"] and x["record"].tags is not y["record"].tags
    assert x["lock"] is y["lock"] is lock and x["generator"] is y["generator"] is generator


class Tags(list):
    pass


class Names(set):
    pass


LOCK = threading.Lock()

# Standard containers besides the exact built-ins; each holds a list, and some a lock handed on unchanged.
CONTAINERS = {
    "OrderedDict": lambda: OrderedDict([("b", [1]), ("a", [2]), ("lock", LOCK)]),
    "defaultdict": lambda: defaultdict(list, {"k": [1]}),
    "deque": lambda: deque([[1], LOCK], maxlen=5),
    "bytearray": lambda: bytearray(b"ab"),
    "list subclass": lambda: Tags([[1], LOCK]),
    "set subclass": lambda: Names({"n", (1, 2)}),
}


def held(container):
    """The items a container holds, in an order its copies share (a set's iteration order is not)."""
    if isinstance(container, dict):
        return list(container.values())
    return sorted(container, key=repr) if isinstance(container, set) else list(container)


@pytest.mark.parametrize("container", CONTAINERS)
@pytest.mark.parametrize("make", [lambda: copy("a", ["x", "y"]), lambda: bundle({"x": "a", "y": "a"}, "out")],
                         ids=["copy", "bundle"])
async def test_outputs_copy_standard_containers_keeping_their_type(make, container):
    value = CONTAINERS[container]()
    result = await Pipeline([make()], state_type=State).invoke({"a": value})
    x, y = (result["x"], result["y"]) if "x" in result else (result["out"]["x"], result["out"]["y"])
    assert x == y == value and type(x) is type(y) is type(value)
    assert x is not value and y is not value and x is not y
    assert getattr(x, "default_factory", None) is getattr(value, "default_factory", None)
    assert getattr(x, "maxlen", None) == getattr(value, "maxlen", None)
    for copied, other, original in zip(held(x), held(y), held(value)):
        assert (copied is other is original) == (original is LOCK or not isinstance(original, list))


def test_copy_refuses_lists_of_different_lengths():
    with pytest.raises(PipelineValueError, match="Input and output lists must have the same length"):
        copy(["a", "b"], ["x"])


def test_transform_without_output_state_is_an_argument_error():
    with pytest.raises(TypeError):
        transform(sort)
