"""An invocation calls the members a subclass (or an instance) may override, and the run is the same whether it
reaches them through an override or not."""

import operator
from collections import OrderedDict
from collections.abc import Mapping
from types import MappingProxyType
from typing import Annotated, TypedDict

import pydantic
import pytest
from langgraph.checkpoint.memory import InMemorySaver

from execution_support import FuncStep, spans  # noqa: F401  (fixture)
from vorl_pipeline.exceptions import PipelineRuntimeError, PipelineTypeError
from vorl_pipeline.pipeline.pipeline import Pipeline


class State(TypedDict, total=False):
    x: int
    seen: dict


def seeing_step():
    """A step adding one to x and recording the configuration and runtime context it was given."""
    return FuncStep(
        "see",
        lambda state, runtime, config: {"x": state["x"] + 1, "seen": {"config": config, "context": runtime.context}},
    )


MEMBERS = [
    "_validate_config",
    "_separate_config_and_context",
    "_extract_config_flags",
    "_extract_runnable_config_overrides",
    "_validate_runnable_config_overrides",
    "_resolve_effective_thread_id",
    "_set_pipeline_span_attributes",
    "_ensure_app_compiled",
    "_execute_pipeline",
    "_create_runnable_config",
    "_process_execution_result",
]


def recording_subclass(member, calls):
    """A Pipeline subclass whose `member` records its call and then does what the class's own does."""

    def override(self, *args, **kwargs):
        calls.append(member)
        return getattr(super(Recording, self), member)(*args, **kwargs)

    Recording = type("Recording", (Pipeline,), {member: override})
    return Recording


@pytest.mark.parametrize("traced", [False, True], ids=["no tracer", "recording tracer"])
@pytest.mark.parametrize("member", MEMBERS)
async def test_an_overridden_member_is_called_and_the_run_is_unchanged(request, member, traced):
    recorded = request.getfixturevalue("spans") if traced else None
    calls = []
    pipeline = recording_subclass(member, calls)([seeing_step()], state_type=State, name="p")
    context = {"user": "u1"}
    result = await pipeline.invoke({"x": 1}, config={"tags": ["t"], "debug_state": False}, context=context)
    assert calls == [member]
    assert result["x"] == 2
    assert result["seen"]["context"] == context
    assert result["seen"]["config"]["tags"] == ["t"]
    if traced:
        (span,) = recorded.named("pipeline.invoke.p")
        assert span.attributes["vorl.pipeline.step_count"] == 1
        assert span.attributes["vorl.output_state_keys"] == "seen,x"


@pytest.mark.parametrize("config", [None, {}], ids=["none", "empty"])
@pytest.mark.parametrize(
    "member", ["_extract_config_flags", "_extract_runnable_config_overrides", "_validate_runnable_config_overrides"]
)
async def test_a_split_member_is_called_without_a_configuration(member, config):
    calls = []
    pipeline = recording_subclass(member, calls)([seeing_step()], state_type=State)
    result = await pipeline.invoke({"x": 1}, config=config, context={"user": "u1"})
    assert calls == [member]
    assert result["x"] == 2 and result["seen"]["context"] == {"user": "u1"}


async def test_replaced_steps_and_checkpointer_properties_are_read_by_the_invocation(caplog):
    read, saver = [], InMemorySaver()

    class Replacing(Pipeline):
        hidden = False

        @property
        def steps(self):
            return [] if self.hidden else Pipeline.steps.fget(self)

        @steps.setter
        def steps(self, value):
            Pipeline.steps.fset(self, value)

        @property
        def checkpointer(self):
            read.append("checkpointer")
            return saver

    def seeing_thread_ids(state, runtime, config):  # what a saver can keep of the configuration
        ids = {part: {"thread_id": config[part].get("thread_id")} for part in ("metadata", "configurable")}
        return {"x": state["x"] + 1, "seen": {"config": ids}}

    pipeline = Replacing([FuncStep("see", seeing_thread_ids)], state_type=State)
    pipeline._ensure_app_compiled()
    read.clear()
    result = await pipeline.invoke({"x": 1})
    assert set(read) == {"checkpointer"}  # read where the compiled graph is taken and for the thread id
    # a saver keeps the thread: the generated id is handed to the graph, which shows it in the run's metadata
    seen = result["seen"]["config"]
    assert seen["metadata"]["thread_id"] == seen["configurable"]["thread_id"]
    assert saver.get_tuple({"configurable": {"thread_id": seen["configurable"]["thread_id"]}}) is not None
    plain = await Pipeline([seeing_step()], state_type=State).invoke({"x": 1})
    assert "thread_id" not in plain["seen"]["config"]["metadata"]
    pipeline.hidden = True
    assert await pipeline.invoke({"x": 1}) == {"x": 1}
    assert "Pipeline has no steps, returning initial state unchanged." in caplog.text


async def test_a_member_set_on_the_instance_is_called():
    pipeline = Pipeline([seeing_step()], state_type=State)
    seen = []
    pipeline._resolve_effective_thread_id = lambda config, flags, thread_id: seen.append(thread_id) or "from-instance"
    result = await pipeline.invoke({"x": 1}, thread_id="given")
    assert seen == ["given"]
    assert result["seen"]["config"]["configurable"]["thread_id"] == "from-instance"


async def test_the_runtime_context_is_the_runs_own_and_refused_keys_stay_refused():
    pipeline = Pipeline([seeing_step()], state_type=State)
    context = {"user": "u1"}
    result = await pipeline.invoke({"x": 1}, context=context)
    assert result["seen"]["context"] == context and result["seen"]["context"] is not context
    with pytest.raises(pydantic.ValidationError):
        await pipeline.invoke({"x": 1}, config={"configurable": {1: "not a string key"}})


@pytest.mark.parametrize("traced", [False, True], ids=["no tracer", "recording tracer"])
async def test_a_failed_run_is_classified_with_or_without_a_tracer(request, traced):
    recorded = request.getfixturevalue("spans") if traced else None
    error = TimeoutError("slow")

    def time_out(state, runtime, config):
        raise error

    pipeline = Pipeline([FuncStep("slow", time_out)], state_type=State, name="p")
    with pytest.raises(TimeoutError) as raised:
        await pipeline.invoke({"x": 1})
    assert raised.value is error and str(raised.value).startswith("Pipeline execution timed out")
    broken = Pipeline([FuncStep("odd", lambda state, runtime, config: 1 / 0)], state_type=State)
    with pytest.raises(PipelineRuntimeError, match="Error in FuncStep 'odd'") as raised:
        await broken.invoke({"x": 1})
    assert isinstance(raised.value.__cause__, PipelineRuntimeError)
    if traced:
        assert recorded.one("pipeline.invoke.p").attributes["vorl.thread_id"]


async def test_a_replaced_run_configuration_is_given_the_generated_thread_id():
    given = []

    class Configuring(Pipeline):
        def _create_runnable_config(self, config_flags, effective_thread_id, runnable_config_overrides=None):
            given.append(effective_thread_id)
            config = super()._create_runnable_config(config_flags, effective_thread_id, runnable_config_overrides)
            config["configurable"]["extra"] = 1
            return config

    result = await Configuring([seeing_step()], state_type=State).invoke({"x": 1})
    (thread_id,) = given
    assert isinstance(thread_id, str) and thread_id
    assert result["seen"]["config"]["configurable"]["thread_id"] == thread_id
    assert result["seen"]["config"]["configurable"]["extra"] == 1


@pytest.mark.parametrize("where", ["subclass", "instance"])
async def test_a_replaced_value_check_is_called_once_per_given_entry_and_alone(where):
    calls = []

    def check_value(runnable_config, key, value):
        calls.append((key, value))
        if key == "recursion_limit":
            runnable_config[key] = value + 1  # what the check leaves is what the run is given

    def refuse_all(*args):
        raise AssertionError("a rule method was called past the replaced value check")

    rules = ["_validate_runnable_metadata", "_validate_runnable_run_id",
             "_validate_positive_integer_runnable_config", "_validate_runnable_callbacks"]
    if where == "subclass":
        members = {"_validate_runnable_config_value": lambda self, *args: check_value(*args)}
        members.update({rule: lambda self, *args: refuse_all() for rule in rules})
        pipeline = type("Checking", (Pipeline,), members)([seeing_step()], state_type=State)
    else:
        pipeline = Pipeline([seeing_step()], state_type=State)
        pipeline._validate_runnable_config_value = check_value
        for rule in rules:
            setattr(pipeline, rule, refuse_all)
    config = {"recursion_limit": 7, "tags": None, "metadata": {"m": 1}}
    result = await pipeline.invoke({"x": 1}, config=config)
    assert calls == [("recursion_limit", 7), ("metadata", {"m": 1})]
    assert result["seen"]["config"]["recursion_limit"] == 8
    assert config["recursion_limit"] == 7
    calls.clear()
    overrides = {"recursion_limit": 1}
    pipeline._validate_runnable_config_overrides(overrides)
    assert calls == [("recursion_limit", 1)] and overrides == {"recursion_limit": 2}


def record_splitting_subclass():
    """A subclass whose split is a method call, so the invocation always takes the split's record."""

    class Splitting(Pipeline):
        def _separate_config_and_context(self, config, context):
            return super()._separate_config_and_context(config, context)

    return Splitting


REFUSED = pydantic.ValidationError
CODED = PipelineTypeError  # the argument check of invoke, before any split


@pytest.mark.parametrize(
    "config, context, seen",
    [
        (None, {1: "not a string key"}, CODED),
        (None, {"u": "v", 2: "w"}, CODED),
        (None, MappingProxyType({"u": "v"}), CODED),
        (None, OrderedDict(u="v"), {"u": "v"}),
        ({"user": "u1"}, None, {"user": "u1"}),
        ({"tags": ["t"]}, {"u": "v"}, {"u": "v"}),
        ({"configurable": {1: "x"}}, None, REFUSED),
        ({"metadata": {"m": 1}}, MappingProxyType({"u": 1}), CODED),
    ],
)
async def test_the_split_without_its_record_gives_what_the_record_gives(config, context, seen):
    async def outcome(cls):
        ran = []
        step = FuncStep("see", lambda state, runtime, config: ran.append(1) or {"seen": {"context": runtime.context}})
        try:
            result = await cls([step], state_type=State).invoke({"x": 1}, config=config, context=context)
        except (REFUSED, CODED) as error:
            return type(error), ran
        context_seen = result["seen"]["context"]
        assert type(context_seen) is dict and context_seen is not context
        return context_seen, ran

    direct, through_record = await outcome(Pipeline), await outcome(record_splitting_subclass())
    assert direct == through_record
    assert direct == (seen, [] if seen in (REFUSED, CODED) else [1])


class SlottedMapping(Mapping):
    """A mapping that is no dict, with an unset first slot."""

    __slots__ = ("unset", "entries")

    def __init__(self, entries):
        self.entries = entries

    def __getitem__(self, key):
        return self.entries[key]

    def __iter__(self):
        return iter(self.entries)

    def __len__(self):
        return len(self.entries)


def test_a_mapping_configuration_splits_as_its_dictionary_does():
    pipeline = Pipeline([FuncStep("see", lambda state: {})], state_type=State)
    config = {"recursion_limit": 7, "tags": ["t"], "debug_state": True}
    assert pipeline._separate_config_and_context(SlottedMapping(config), None) == (
        pipeline._separate_config_and_context(dict(config), None))


class LoggedState(TypedDict, total=False):
    x: int
    seen: dict
    log: Annotated[list, operator.add]


def replace_on_instance(pipeline, member, calls):
    def replacement(*args, **kwargs):
        calls.append(member)
        return getattr(Pipeline, member)(pipeline, *args, **kwargs)

    setattr(pipeline, member, replacement)
    return lambda: delattr(pipeline, member)


def replace_on(owner):
    def replace(pipeline, member, calls):
        def replacement(self, *args, **kwargs):
            calls.append(member)
            return getattr(Pipeline, member)(self, *args, **kwargs)

        target = owner(pipeline)
        setattr(target, member, replacement)
        return lambda: delattr(target, member)

    return replace


def replace_on_pipeline_class(pipeline, member, calls):
    original = Pipeline.__dict__[member]

    def replacement(self, *args, **kwargs):
        calls.append(member)
        return original.__get__(self, type(self))(*args, **kwargs)

    setattr(Pipeline, member, replacement)
    return lambda: setattr(Pipeline, member, original)


def replace_attribute_lookup(pipeline, member, calls):
    def lookup(self, name):
        if name == member:
            calls.append(member)
        return object.__getattribute__(self, name)

    cls = type(pipeline)
    cls.__getattribute__ = lookup
    return lambda: delattr(cls, "__getattribute__")


class Mixin:
    pass


class Sub(Mixin, Pipeline):
    pass


REPLACEMENTS = {
    "instance": replace_on_instance,
    "class": replace_on(type),
    "base of the class": replace_on(lambda pipeline: Mixin),
    "Pipeline class": replace_on_pipeline_class,
    "attribute lookup": replace_attribute_lookup,
}


@pytest.mark.parametrize("how", REPLACEMENTS)
@pytest.mark.parametrize("member", [*MEMBERS, "_invoke_impl"])
async def test_a_member_replaced_between_runs_is_called_and_its_removal_is_seen(saver, member, how):
    calls = []
    step = FuncStep("see", lambda state, runtime, config: {"x": state["x"] + 1, "log": [state["x"]]})
    pipeline = Sub([step], state_type=LoggedState, checkpointer=saver)

    async def run(thread_id):
        return await pipeline.invoke({"x": 1, "log": []}, thread_id=thread_id)

    for thread in ("before-1", "before-2"):
        assert await run(thread) == {"x": 2, "log": [1]}
    assert calls == []
    undo = REPLACEMENTS[how](pipeline, member, calls)
    try:
        assert await run("replaced") == {"x": 2, "log": [1]}
    finally:
        undo()
    assert calls == [member] if how != "attribute lookup" else member in calls
    calls.clear()
    assert await run("restored") == {"x": 2, "log": [1]}
    assert calls == []


def field_on_instance(pipeline, field, value):
    original = getattr(pipeline, field)
    setattr(pipeline, field, value)
    return lambda: setattr(pipeline, field, original)


def field_as_property_on(owner):
    def replace(pipeline, field, value):
        target = owner(pipeline)
        setattr(target, field, property(lambda self: value, lambda self, given: None))
        return lambda: delattr(target, field)

    return replace


def field_through_attribute_lookup(pipeline, field, value):
    def lookup(self, name):
        return value if name == field else object.__getattribute__(self, name)

    cls = type(pipeline)
    cls.__getattribute__ = lookup
    return lambda: delattr(cls, "__getattribute__")


FIELD_REPLACEMENTS = {
    "instance": field_on_instance,
    "property on the class": field_as_property_on(type),
    "property on a base of the class": field_as_property_on(lambda pipeline: Mixin),
    "attribute lookup": field_through_attribute_lookup,
}

# field: (the value it is replaced by, what a run shows of it: the span's name, the step's configuration)
FIELDS = {
    "name": ("renamed", lambda spans, seen: spans.names()[-1].removeprefix("pipeline.invoke.")),
    "recursion_limit": (7, lambda spans, seen: seen["recursion_limit"]),
}


@pytest.mark.parametrize("how", FIELD_REPLACEMENTS)
@pytest.mark.parametrize("field", FIELDS)
async def test_a_field_replaced_between_runs_is_read_by_the_next_run(spans, saver, field, how):
    step = FuncStep("see", lambda state, runtime, config: {"seen": {"recursion_limit": config["recursion_limit"]}})
    pipeline = Sub([step], state_type=State, checkpointer=saver, name="original", recursion_limit=30)
    value, shown = FIELDS[field]

    async def run(thread_id):
        result = await pipeline.invoke({"x": 1}, thread_id=thread_id)
        return shown(spans, result["seen"])

    original = await run("before")
    undo = FIELD_REPLACEMENTS[how](pipeline, field, value)
    try:
        assert await run("replaced") == value
    finally:
        undo()
    assert await run("restored") == original


async def test_pipelines_of_classes_replacing_different_members_run_interleaved():
    calls = {member: [] for member in MEMBERS}
    pipelines = [Pipeline([seeing_step()], state_type=State), Sub([seeing_step()], state_type=State)]
    pipelines += [recording_subclass(member, calls[member])([seeing_step()], state_type=State) for member in MEMBERS]
    for _ in range(2):
        for pipeline in pipelines:
            assert (await pipeline.invoke({"x": 1}, config={"tags": ["t"]}))["x"] == 2
    assert calls == {member: [member, member] for member in MEMBERS}


@pytest.mark.parametrize("how", ["instance", "class", "base of the class", "Pipeline class"])
@pytest.mark.parametrize("member", ["_process_execution_result", "_get_state_keys"])
async def test_a_member_replaced_by_a_step_is_called_later_in_the_same_run(spans, member, how):
    calls, undo = [], []

    def replacing(state, runtime, config):
        undo.append(REPLACEMENTS[how](pipeline, member, calls))
        return {"x": state["x"] + 1}

    pipeline = Sub([FuncStep("replace", replacing)], state_type=State)
    try:
        assert await pipeline.invoke({"x": 1}) == {"x": 2}
    finally:
        undo.pop()()
    assert calls == [member]
