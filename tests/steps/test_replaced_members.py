"""A member with a native fast path, replaced (unittest.mock.patch.object) on the library class that defines it,
on a subclass or on the instance, or answered by a `__getattribute__` of the step's class, is the one a run calls
and its result is the one used, wherever the step stands; once the replacement ends, the run gives what it gave
before."""

import contextlib
import operator
import types
from dataclasses import dataclass
from typing import Annotated, Any, Callable, TypedDict
from unittest import mock

import pytest
from vorl_core import Component, EventEmitter

from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps import log, step, transform
from vorl_pipeline.steps.component_step import ComponentStep
from vorl_pipeline.steps.log_step import LogStep
from vorl_pipeline.steps.pipeline_step import BasePipelineStep
from vorl_pipeline.steps.state_operator_step import StateOperatorStep
from vorl_pipeline.utils.has_inputs_mixin import HasInputsMixin

from support.step_places import places


class State(TypedDict, total=False):
    a: Any
    b: Any
    out: Any
    trail: Annotated[list, operator.add]


PLACES = places(State, ["out"])
EMITTED = []


class Replaced(Exception):
    """Raised by a replacement: shows the run called it and let its outcome stand."""


class Echo(Component):
    async def _run(self, a):
        return {"a": a}


def make_transform():
    return transform(lambda data: data, input_states=["a"], output_state="out", name="work")


def make_component():
    return step(Echo(), "out", {"a": "a"}, name="work")


def make_log():
    return log("a is {a}", name="work")


def raising(*_args, **_kwargs):
    raise Replaced()


async def patched_update(*_args, **_kwargs):
    return {"out": "patched"}


async def emit_replaced(*_args, **_kwargs):
    EMITTED.append("replaced")  # a log step's update is dropped where its parent runs it directly


def add_span_mark(self, span, state, thread_id=None):
    span.set_attribute("patched", True)


def collecting_emitter(self, state_dict, context_dict):
    return EventEmitter([lambda event: EMITTED.append(event.value)])


@dataclass(frozen=True)
class Case:
    owner: type
    member: str
    make: Callable[[], BasePipelineStep]
    replacement: Callable
    expected: Callable[[dict], bool]  # what the run gives with the replacement in place
    static: bool = False


def gives(key, value):
    return lambda outcome: outcome.get(key) == value


def fails():
    return lambda outcome: outcome.get("error") == "Replaced"


STEP_CASES = {
    "mixin prepare": Case(HasInputsMixin, "_prepare_inputs_from_dicts", make_transform,
                          lambda self, state_dict, context_dict, safe=False: {"patched": True},
                          gives("out", {"patched": True})),
    "mixin resolve": Case(HasInputsMixin, "_resolve_input_value", make_transform,
                          lambda self, key, state_dict, context_dict: "patched", gives("out", {"a": "patched"})),
    "mixin unwrap": Case(HasInputsMixin, "_unwrap_input_spec", make_transform, lambda spec: "b",
                         gives("out", {"a": 2}), static=True),
    "mixin is missing": Case(HasInputsMixin, "_is_key_missing", make_transform, raising, fails()),
    "mixin collect missing": Case(HasInputsMixin, "_collect_missing_lookup_keys_from_dicts", make_transform,
                                  raising, fails()),
    "mixin validate": Case(HasInputsMixin, "_validate_mapped_inputs_from_dicts", make_transform, raising, fails()),
    "operator execute": Case(StateOperatorStep, "execute", make_transform, patched_update, gives("out", "patched")),
    "node function": Case(BasePipelineStep, "_node_func", make_transform, patched_update, gives("out", "patched")),
    "span attributes": Case(BasePipelineStep, "_set_step_span_attributes", make_transform, add_span_mark,
                            gives("patched spans", 1)),
    "log emitter": Case(LogStep, "_get_event_emitter_from_dicts", make_log, collecting_emitter,
                        gives("emitted", ["a is 1"])),
    "log execute": Case(LogStep, "execute", make_log, emit_replaced, gives("emitted", ["replaced"])),
    "component validate": Case(ComponentStep, "_validate_input_from_dicts", make_component, raising, fails()),
    "component prepare": Case(ComponentStep, "_prepare_inputs_from_dicts", make_component,
                              lambda self, state_dict, context_dict, safe=False: {"a": "patched"},
                              gives("out", {"a": "patched"})),
    "component required": Case(ComponentStep, "_get_required_arguments", make_component, raising, fails()),
    "component execute": Case(ComponentStep, "execute", make_component, patched_update, gives("out", "patched")),
}

PIPELINE_CASES = {
    "invoke body": Case(Pipeline, "_invoke_impl", None, patched_update, gives("out", "patched")),
    "result": Case(Pipeline, "_process_execution_result", None,
                   lambda self, events, debug_state, include_outputs_from=None: {"out": "patched"},
                   gives("out", "patched")),
    **{
        member: Case(Pipeline, member, None, raising, fails())
        for member in (
            "_create_runnable_config",
            "_extract_config_flags",
            "_extract_runnable_config_overrides",
            "_validate_runnable_config_overrides",
            "_validate_runnable_config_value",
            "_separate_config_and_context",
            "_resolve_effective_thread_id",
            "_validate_config",
            "_ensure_app_compiled",
            "_get_state_keys",
            "_execute_pipeline",
            "_set_pipeline_span_attributes",
        )
    },
}


def error_name(error):
    while error is not None:
        if isinstance(error, Replaced):
            return "Replaced"
        error = error.__cause__ or error.__context__
    return "other"


async def outcome_of(pipeline, spans, **options):
    """What a run shows: its final state, or the error it raised; the log events and the marked spans."""
    EMITTED.clear()
    spans.clear()
    try:
        result = dict(await pipeline.invoke({"a": 1, "b": 2, "trail": ["start"]},
                                            config={"recursion_limit": 30}, **options))
    except Exception as error:  # the outcome compared is the error's kind
        result = {"error": error_name(error)}
    marked = [span for span in spans.get_finished_spans() if span.attributes.get("patched")]
    return {**result, "emitted": list(EMITTED), "patched spans": len(marked)}


def for_work_only(replacement, original):
    """`replacement` for the step under test (or the pipeline); the library's own member for the other steps,
    which share the mixin and the base (the condition of a branch, the step holding a nested pipeline)."""

    def member(self, *args, **kwargs):
        other_step = isinstance(self, BasePipelineStep) and self.name != "work"
        return (original if other_step else replacement)(self, *args, **kwargs)

    return member


@contextlib.contextmanager
def answered_by_getattribute(case, obj):
    """obj moved onto a subclass whose own `__getattribute__` answers `case.member` with the replacement while the
    block runs, and defers to the usual lookup otherwise."""
    replacement = case.replacement if case.static else types.MethodType(case.replacement, obj)
    answering = [True]

    def __getattribute__(self, name):
        if answering[0] and name == case.member:
            return replacement
        return super(hooked, self).__getattribute__(name)

    hooked = types.new_class("Hooked", (type(obj),), exec_body=lambda body: body.update(
        __getattribute__=__getattribute__))
    obj.__class__ = hooked
    try:
        yield
    finally:
        answering[0] = False


def replacing(target, case, obj):
    """The patch of `case.member` on the defining class, a subclass of obj's class (obj moved onto it) or obj, or
    the answer of a `__getattribute__` of obj's own class."""
    if target == "getattribute":
        return answered_by_getattribute(case, obj)
    if target == "instance":
        return mock.patch.object(obj, case.member,
                                 case.replacement if case.static else types.MethodType(case.replacement, obj))
    if target == "class":
        where = case.owner
    else:
        obj.__class__ = types.new_class("Mine", (type(obj),))
        where = type(obj)
    if case.static:
        return mock.patch.object(where, case.member, staticmethod(case.replacement))
    return mock.patch.object(where, case.member, for_work_only(case.replacement, getattr(where, case.member)))


async def check_replacement(target, case, obj, run):
    before = await run()
    assert not case.expected(before)
    with replacing(target, case, obj):
        assert case.expected(await run())
    assert await run() == before


@pytest.mark.parametrize("place", list(PLACES))
@pytest.mark.parametrize("case, target", [(case, "class") for case in STEP_CASES]
                         + [("node function", "getattribute"), ("span attributes", "getattribute")])
async def test_a_step_member_replaced_is_called_in_each_place(spans, saver, case, target, place):
    case = STEP_CASES[case]
    work = case.make()
    pipeline = Pipeline(PLACES[place](work), state_type=State, checkpointer=saver)
    runs = iter(range(10))
    await check_replacement(target, case, work,
                            lambda: outcome_of(pipeline, spans, thread_id=f"{place}-{next(runs)}"))


@pytest.mark.parametrize("target", ["class", "subclass", "instance", "getattribute"])
@pytest.mark.parametrize("case", list(STEP_CASES))
async def test_a_step_member_replaced_on_each_target_is_called(spans, case, target):
    case = STEP_CASES[case]
    work = case.make()
    pipeline = Pipeline([work], state_type=State)
    await check_replacement(target, case, work, lambda: outcome_of(pipeline, spans))


@pytest.mark.parametrize("target", ["class", "subclass", "instance", "getattribute"])
@pytest.mark.parametrize("case", list(PIPELINE_CASES))
async def test_a_pipeline_member_replaced_is_called(spans, case, target):
    case = PIPELINE_CASES[case]
    pipeline = Pipeline([make_transform()], state_type=State)
    await check_replacement(target, case, pipeline, lambda: outcome_of(pipeline, spans))
