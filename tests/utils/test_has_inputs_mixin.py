"""Input maps of steps: normalisation at construction, resolution from the state and the runtime context."""

from dataclasses import dataclass
from enum import StrEnum
from types import SimpleNamespace

import pytest
from pydantic import BaseModel

from vorl_pipeline.exceptions import PipelineKeyError, PipelineTypeError, PipelineValueError
from vorl_pipeline.types import Group, Val
from vorl_pipeline.utils.has_inputs_mixin import HasInputsMixin, _top_level_state_key


class Step(HasInputsMixin):
    """The smallest host of the mixin."""


class Key(StrEnum):
    QUERY = "query"


DOCS = Group("documents.headings")
FIXED = Val(None)
LITERAL_GROUP = Group(Val(3))


@pytest.mark.parametrize(
    ("given", "expected"),
    [
        (None, {}),
        ({}, {}),
        ([], {}),
        ([{}, {}], {}),
        ({"q": "query", "k": FIXED, "d": DOCS}, {"q": "query", "k": FIXED, "d": DOCS}),
        (["key", {"k": FIXED}, {"d": DOCS}], {"key": "key", "k": FIXED, "d": DOCS}),
        (["a.b"], {"a.b": "a.b"}),
        ([{"x": "a", "y": LITERAL_GROUP}], {"x": "a", "y": LITERAL_GROUP}),
        ({"e": ""}, {"e": ""}),
        ([Key.QUERY], {Key.QUERY: Key.QUERY}),
    ],
)
def test_accepted_forms_normalise_in_order(given, expected):
    step = Step(given)
    assert step.input_map == expected
    assert list(step.input_map) == list(expected)
    assert all(step.input_map[k] is v for k, v in expected.items() if isinstance(v, Group | Val))


@pytest.mark.parametrize(
    ("given", "error", "message"),
    [
        (("a",), PipelineTypeError,
         "input_map must be None, a dict, or a list. It is a tuple object. Pass one of these and retry."),
        ({"a"}, PipelineTypeError,
         "input_map must be None, a dict, or a list. It is a set object. Pass one of these and retry."),
        ("a", PipelineTypeError, "input_map must be None, a dict, or a list. It is 'a'. Pass one of these and retry."),
        (
            {"ok": "x", "bad": 3, "worse": 4},
            PipelineTypeError,
            "input_map dict values must be str, Val, or Group for key 'bad'. It is 3. Pass one of these and retry.",
        ),
        (
            ["a", 3],
            PipelineTypeError,
            "input_map list items must be a string or a dict of strings, Val or Group values. It is 3. "
            "Pass items of these types and retry.",
        ),
        (
            ["a", {"a": 3}],
            PipelineTypeError,
            "Dict element values in list-form input_map must be str (mapping), Val (fixed value), "
            "or Group (grouped value). It is 3. Pass one of these and retry.",
        ),
        (
            ["a", "a"],
            PipelineValueError,
            "Duplicate mapping for argument 'a' in input_map list. Map each argument only once and retry.",
        ),
        (
            ["query", {"query": "q"}],
            PipelineValueError,
            "Duplicate mapping for argument 'query' in input_map list. Map each argument only once and retry.",
        ),
        (
            [Key.QUERY, {"query": "q"}],
            PipelineValueError,
            "Duplicate mapping for argument 'query' in input_map list. Map each argument only once and retry.",
        ),
        (
            {1: "a"},
            PipelineTypeError,
            "input_map argument names must be strings, got 1. Use string argument names and retry.",
        ),
        (
            [{None: Val(1)}],
            PipelineTypeError,
            "input_map argument names must be strings, got None. Use string argument names and retry.",
        ),
        (
            {"x": "a..b"},
            PipelineValueError,
            "Invalid dotted path 'a..b' in input_map for argument 'x'. Use a path of names separated by dots and retry.",
        ),
        (
            ["a."],
            PipelineValueError,
            "Invalid dotted path 'a.' in input_map for argument 'a.'. Use a path of names separated by dots and retry.",
        ),
        (
            [{"x": Group(".a")}],
            PipelineValueError,
            "Invalid dotted path '.a' in input_map for argument 'x'. Use a path of names separated by dots and retry.",
        ),
    ],
)
def test_refused_forms(given, error, message):
    step = Step.__new__(Step)
    with pytest.raises(error) as info:
        step.__init__(given)
    assert info.value.args == (message,)
    assert not hasattr(step, "input_map")


def test_map_is_owned_by_the_step():
    given = {"a": "x"}
    listed = ["a", {"b": "y"}]
    by_dict, by_list = Step(given), Step(listed)
    given["c"] = "z"
    listed.append("c")
    listed[1]["d"] = "w"
    assert by_dict.input_map == {"a": "x"}
    assert by_list.input_map == {"a": "a", "b": "y"}


def test_init_normalises_through_the_instance():
    class Upper(HasInputsMixin):
        @staticmethod
        def _normalize_input_map(input_map):
            return {k.upper(): v for k, v in input_map.items()}

    assert Upper({"a": "x"}).input_map == {"A": "x"}


@pytest.mark.parametrize(
    ("given", "keys"),
    [
        (None, None),
        ({"a": Val(1)}, set()),
        ({"a": Group(Val(1))}, set()),
        ({"a": "documents.headings", "b": "documents", "c": Group("q")}, {"documents", "q"}),
        (["key", {"v": Val(2)}, {"g": DOCS}], {"key", "documents"}),
    ],
)
def test_input_state_keys(given, keys):
    assert Step(given).input_state_keys == keys


@pytest.mark.parametrize(
    ("key", "top"), [("documents.headings", "documents"), ("key_a", "key_a"), ("a..b", "a"), (".a", ""), ("", "")]
)
def test_top_level_state_key(key, top):
    assert _top_level_state_key(key) == top


def test_unwrap_input_spec_is_one_level():
    val = Val(1)
    assert HasInputsMixin._unwrap_input_spec(Group(val)) is val
    assert HasInputsMixin._unwrap_input_spec(val) is val
    assert HasInputsMixin._unwrap_input_spec("k") == "k"


# ---------------------------------------------------------------- resolution


class User(BaseModel):
    name: str


@dataclass
class Context:
    top_k: int
    question: str = "from context"


def runtime(context):
    return SimpleNamespace(context=context)


STATE = {
    "question": "q",
    "empty": None,
    "doc": {"title": "T"},
    "user": User(name="Ann"),
    "hollow": {},
    "doc.title": "literal",
}


@pytest.mark.parametrize(
    ("spec", "context", "expected"),
    [
        ("question", {"question": "c"}, "q"),
        ("top_k", {"top_k": 3}, 3),
        ("nowhere", {"top_k": 3}, None),
        ("empty", {"empty": "c"}, None),
        (Val(None), {}, None),
        (Val([1]), {}, [1]),
        (Group("question"), {}, "q"),
        (Group(Val(5)), {}, 5),
        ("doc.title", {}, "literal"),
        ("user.name", {}, "Ann"),
        ("hollow.title", {"hollow": {"title": "C"}}, "C"),
        ("top_k", Context(top_k=7), 7),
        ("question", Context(top_k=7), "q"),
        ("top_k", None, None),
    ],
)
def test_prepare_inputs_reads_state_then_context(spec, context, expected):
    step = Step({"arg": spec})
    assert step._prepare_inputs(STATE, runtime(context)) == {"arg": expected}


def test_dotted_key_into_nested_state():
    step = Step({"title": "doc.title"})
    assert step._prepare_inputs({"doc": {"title": "T"}}, runtime(None)) == {"title": "T"}


def test_prepare_keeps_order_and_identity_and_safe_mode_drops_none_lookups():
    docs = ["d1"]
    step = Step({"q": "question", "k": "top_k", "m": "missing", "e": "empty", "v": Val(None), "d": "docs"})
    context = {"top_k": 3}
    full = step._prepare_inputs({"question": "q", "empty": None, "docs": docs}, runtime(context))
    assert list(full.items()) == [("q", "q"), ("k", 3), ("m", None), ("e", None), ("v", None), ("d", docs)]
    assert full["d"] is docs
    safe = step._prepare_inputs({"question": "q", "empty": None, "docs": docs}, runtime(context), True)
    assert safe == {"q": "q", "k": 3, "v": None, "d": docs}


@pytest.mark.parametrize("state", [None, {}])
def test_empty_or_none_state_resolves_from_context(state):
    step = Step({"a": "a", "b": "x.y"})
    assert step._prepare_inputs(state, runtime({"a": 1, "x": {"y": 2}})) == {"a": 1, "b": 2}
    assert step._collect_missing_lookup_keys(state, runtime(None)) == ["a", "x.y"]


def test_model_state_and_context_are_dumped():
    class State(BaseModel):
        question: str

    class Ctx(BaseModel):
        top_k: int

    step = Step(["question", "top_k"])
    assert step._prepare_inputs(State(question="q"), runtime(Ctx(top_k=2))) == {"question": "q", "top_k": 2}


def test_validation_reports_missing_lookup_keys():
    step = Step({"a": "question", "b": "gone", "c": "gone", "d": Val(None), "e": Group("lost.key"), "f": "empty"})
    state = {"question": "q", "empty": None}
    assert step._collect_missing_lookup_keys(state, runtime({})) == ["gone", "gone", "lost.key"]
    assert step._collect_missing_lookup_keys(state, runtime({}), grouped_only=True) == ["lost.key"]
    message = (
        "Missing required keys in state/config: ['gone', 'gone', 'lost.key']. "
        "Add these keys to the state or config and retry."
    )
    for validate in (
        lambda: step._validate_mapped_inputs(state, runtime({})),
        lambda: step._validate_mapped_inputs_from_dicts(state, {}),
    ):
        with pytest.raises(PipelineKeyError) as info:
            validate()
        assert info.value.args == (message,)
    assert step._validate_mapped_inputs(state, runtime({"gone": 1, "lost": {"key": 2}})) is None
    assert Step()._validate_mapped_inputs({}, runtime(None)) is None
    assert Step()._prepare_inputs({}, runtime(None)) == {}


def test_a_spec_replaced_after_construction_is_refused_when_preparing():
    step = Step({"a": "x"})
    step.input_map = {"n": 3}
    with pytest.raises(PipelineValueError) as info:
        step._prepare_inputs_from_dicts({}, {})
    assert info.value.args == ("input_map value for key 'n' must resolve to str or Val. Use a string or a Val and retry.",)


def test_runtime_without_context_attribute_fails():
    with pytest.raises(AttributeError):
        Step({"a": "a"})._prepare_inputs({}, None)


def test_overridden_callees_change_every_entry_point():
    calls = []

    class Custom(HasInputsMixin):
        def _resolve_input_value(self, key, state_dict, context_dict):
            calls.append(key)
            return f"<{key}>"

        def _is_key_missing(self, key, state_dict, context_dict):
            return key == "b"

        @staticmethod
        def _unwrap_input_spec(spec):
            return HasInputsMixin._unwrap_input_spec(spec).upper() if isinstance(spec, str) else spec

    step = Custom({"x": "a", "y": "b"})
    assert step._prepare_inputs({}, runtime(None)) == {"x": "<A>", "y": "<B>"}
    assert calls == ["A", "B"]
    assert step._collect_missing_lookup_keys({}, runtime(None)) == []
    assert step.input_state_keys == {"A", "B"}

    class PrepareOverride(HasInputsMixin):
        def _prepare_inputs_from_dicts(self, state_dict, context_dict, safe=False):
            return {"safe": safe, "state": state_dict}

    assert PrepareOverride()._prepare_inputs({"s": 1}, runtime(None), safe=True) == {"safe": True, "state": {"s": 1}}


def test_callees_set_on_the_instance_are_used():
    step = Step({"x": "a"})
    step._resolve_input_value = lambda key, state_dict, context_dict: f"<{key}>"
    step._unwrap_input_spec = lambda spec: spec.upper()
    step._is_key_missing = lambda key, state_dict, context_dict: True
    assert step._prepare_inputs({}, runtime(None)) == {"x": "<A>"}
    assert step._collect_missing_lookup_keys({"A": 1}, runtime(None)) == ["A"]
