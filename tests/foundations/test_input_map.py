"""The dictionary view of states and dotted-path lookups."""

from types import SimpleNamespace

import pytest
from langgraph.types import Command
from pydantic import BaseModel, ConfigDict, PrivateAttr

from vorl_pipeline.exceptions import PipelineTypeError, PipelineValueError
from vorl_pipeline.utils.input_map import _MISSING, DOT_NOTATION, _resolve_segment, resolve_dotted_path, shallow_dump


class Inner(BaseModel):
    b: int = 3


class State(BaseModel):
    model_config = ConfigDict(extra="allow")
    x: Inner
    y: list[int]
    _secret: int = PrivateAttr(default=1)

    @property
    def doubled(self):
        return self.y * 2


class Tracked(dict):
    """A mapping whose own lookups are observable."""

    def __contains__(self, key):
        return key in ("k", "a.b")

    def __getitem__(self, key):
        return f"item:{key}"


def test_shallow_dump():
    state = {"a": 1}
    assert shallow_dump(state) is state
    assert shallow_dump(None) is None
    command = Command(goto="x")
    assert shallow_dump(command) is command
    model = State(x=Inner(), y=[1], extra_field=5)
    view = shallow_dump(model)
    assert list(view) == ["x", "y"]
    assert view["x"] is model.x and view["y"] is model.y
    assert shallow_dump(model) is not view


class Holder:
    a = {"b": 3}

    def method(self):
        return "called"


PATH_CASES = [
    ({"a": {"b": 1}}, "a.b", 1),
    ({"a": {"b": 1}, "a.b": 5}, "a.b", 5),
    ({"a": {"b": None}}, "a.b", None),
    ({"a": None}, "a.b", _MISSING),
    ({"a": [1, 2]}, "a.0", _MISSING),
    ({}, "x", _MISSING),
    ({"x": {}}, "x.keys", _MISSING),
    (Holder(), "a.b", 3),
    ({"h": Holder()}, "h.method", Holder.method),
    ({"a..b": 7}, "a..b", 7),
    ({"": 8}, "", 8),
    ({"a": {" b": 9}}, "a. b", 9),
    ({"a": {"b": 1}}, "a. b", _MISSING),
    (State(x=Inner(b=4), y=[1]), "x.b", 4),
    ({"s": State(x=Inner(), y=[2])}, "s.doubled", [2, 2]),
    (SimpleNamespace(m=Tracked()), "m.k", "item:k"),
    (Tracked(), "a.b", "item:a.b"),
    (Tracked(), "z", _MISSING),
]


@pytest.mark.parametrize("obj, path, expected", PATH_CASES)
def test_resolve_dotted_path(obj, path, expected):
    found = resolve_dotted_path(obj, path)
    if expected is _MISSING:
        assert found is _MISSING
    elif callable(expected):
        assert found() == "called"
    else:
        assert found == expected


@pytest.mark.parametrize("path", ["", ".", ".a", "a.", "a..b"])
def test_malformed_paths(path):
    with pytest.raises(PipelineValueError) as info:
        resolve_dotted_path({"a": {"b": 1}}, path)
    assert info.value.args == (f"Invalid dotted path: {path!r}. Use a path of names separated by dots and retry.",)
    assert info.value.__cause__ is None


def test_non_string_path_is_refused_before_lookup():
    with pytest.raises(PipelineTypeError) as info:
        resolve_dotted_path({1: "one"}, 1)
    assert info.value.args == ("Path must be a string. Pass the path as a string and retry.",)


def test_lookup_errors_other_than_missing_attributes_propagate():
    class Broken:
        @property
        def a(self):
            raise LookupError("boom")

    with pytest.raises(LookupError):
        resolve_dotted_path(Broken(), "a")

    class Absent:
        @property
        def a(self):
            raise AttributeError("gone")

    assert resolve_dotted_path(Absent(), "a") is _MISSING


def test_constants_and_segment():
    assert DOT_NOTATION == "." and type(_MISSING) is object
    assert _resolve_segment({"a": 1}, "a") == 1
    assert _resolve_segment({"a": 1}, "get") is _MISSING
    assert _resolve_segment(None, "a") is _MISSING
