"""A step's fields and overrides are read at each run: a component or input map reassigned between invocations,
a replaced logger, and subclass hooks of the node and the input handling, wherever the step stands."""

import copy
import logging
import operator
import pickle
from typing import Annotated, Any, TypedDict

import pytest
from langgraph.checkpoint.memory import InMemorySaver
from langgraph.checkpoint.sqlite.aio import AsyncSqliteSaver
from langgraph.config import get_config
from langgraph.graph.message import add_messages
from pydantic import BaseModel

from vorl_core import Component, EventEmitter
from vorl_pipeline.exceptions import PipelineKeyError
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps.component_step import ComponentStep
from vorl_pipeline.steps.log_step import LogStep
from vorl_pipeline.steps.pipeline_step import BasePipelineStep
from vorl_pipeline.steps.state_operator_step import StateOperatorStep

from support.step_places import places


class State(TypedDict, total=False):
    x: int
    out: int
    trail: Annotated[list, operator.add]


class Add(Component):
    async def _run(self, value):
        return [value + 1, ["add"]]


class Double(Component):
    async def _run(self, amount):
        return [amount * 2, ["double"]]


def component_step():
    return ComponentStep("work", Add(), output_state=["out", "trail"], input_map={"value": "x"})


async def increment(data):
    return [data["value"] + 1, ["add"]]


async def doubled(data):
    return [data["amount"] * 2, ["double"]]


def operator_step():
    return StateOperatorStep("work", output_state=["out", "trail"], operation=increment, input_map={"value": "x"})


def switch_component(step):
    step.component = Double()
    step.input_map = {"amount": "x"}


def switch_operation(step):
    step.operation = doubled
    step.input_map = {"amount": "x"}


PLACES = places(State, ["out", "trail"])


async def saver(kind):
    if kind == "memory":
        return InMemorySaver(), None
    manager = AsyncSqliteSaver.from_conn_string(":memory:")
    return await manager.__aenter__(), manager


@pytest.mark.parametrize("saver_kind", ["memory", "sqlite"])
@pytest.mark.parametrize("place", list(PLACES))
@pytest.mark.parametrize("make, switch", [(component_step, switch_component), (operator_step, switch_operation)],
                         ids=["component", "operator"])
async def test_reassigned_runner_and_input_map_take_effect(place, saver_kind, make, switch):
    step = make()
    checkpointer, manager = await saver(saver_kind)
    try:
        pipeline = Pipeline(PLACES[place](step), state_type=State, checkpointer=checkpointer)
        first = await pipeline.invoke({"x": 3}, thread_id="first")
        switch(step)
        second = await pipeline.invoke({"x": 3}, thread_id="second")
    finally:
        if manager is not None:
            await manager.__aexit__(None, None, None)
    assert (first["out"], first["trail"]) == (4, ["add"])
    assert (second["out"], second["trail"]) == (6, ["double"])


async def test_required_arguments_follow_the_component():
    step = ComponentStep("work", Add(), output_state="out", input_map={"value": "x"})
    pipeline = Pipeline([step], state_type=State)
    assert (await pipeline.invoke({"x": 1}))["out"] == [2, ["add"]]
    step.component = Double()  # requires `amount`, which the map does not give
    with pytest.raises(Exception) as raised:
        await pipeline.invoke({"x": 1})
    assert "Missing required arguments: ['amount']" in str(raised.value)


class Recording(ComponentStep):
    """Replaces the hooks a run goes through; each records that it ran."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.calls = []

    def _get_required_arguments(self):
        self.calls.append("required")
        return {"value", "extra"}

    def _resolve_input_value(self, key, state_dict, context_dict):
        self.calls.append("resolve")
        return super()._resolve_input_value(key, state_dict, context_dict)


async def test_component_step_subclass_hooks_are_used():
    step = Recording("work", Add(), output_state="out", input_map={"value": "x", "extra": "x"})
    with pytest.raises(Exception) as raised:  # Add does not take `extra`: the component refuses the call
        await Pipeline([step], state_type=State).invoke({"x": 1})
    assert "required" in step.calls and "resolve" in step.calls
    assert "extra" in str(raised.value)


@pytest.mark.parametrize(
    "input_map, state, message",
    [
        ({"value": "missing"}, {"x": 1}, "Missing required keys in state/config: ['missing']"),
        ({"other": "x"}, {"x": 1}, "Missing required arguments: ['value']"),
        ({"other": "missing"}, {"x": 1}, "Missing required keys in state/config: ['missing']"),
    ],
    ids=["mapped key", "required argument", "mapped key first"],
)
async def test_component_step_refusals_in_order(input_map, state, message):
    step = ComponentStep("work", Add(), output_state="out", input_map=input_map)
    with pytest.raises(PipelineKeyError, match=message.replace("[", r"\[").replace("]", r"\]")):
        await step.execute(state, None)


class Counting(BasePipelineStep):
    async def execute(self, state, runtime, config=None):
        return {"out": state["x"] + 1}


class OwnNode(Counting):
    async def _node_func(self, state, runtime, config=None):
        update = await super()._node_func(state, runtime, config)
        return {"out": update["out"] * 100}


async def test_overridden_node_function_runs_as_the_node():
    assert (await Pipeline([OwnNode("own")], state_type=State).invoke({"x": 1}))["out"] == 200


async def test_replaced_logger_receives_the_debug_lines(caplog):
    step = Counting("count")
    pipeline = Pipeline([step], state_type=State)
    await pipeline.invoke({"x": 1})
    step._logger = logging.getLogger("replaced-step-logger")
    with caplog.at_level(logging.DEBUG, logger="replaced-step-logger"):
        await pipeline.invoke({"x": 1})
    lines = [record.getMessage() for record in caplog.records if record.name == "replaced-step-logger"]
    assert [line.split("|")[-2] for line in lines] == ["ENTRY", "EXIT"]


async def test_replaced_execute_on_the_instance_is_used():
    step = Counting("count")
    pipeline = Pipeline([step], state_type=State)

    async def replaced(state, runtime, config=None):
        return {"out": -1}

    step.execute = replaced
    assert (await pipeline.invoke({"x": 1}))["out"] == -1


class ReadsConfig(ComponentStep):
    """A component step whose own execute reads the configuration before the base's runs."""

    async def execute(self, state, runtime, config=None):
        SEEN.append(config["configurable"].get("thread_id"))
        return await super().execute(state, runtime, config)


SEEN = []


def reading_subclass():
    return ReadsConfig("work", Add(), output_state=["out", "trail"], input_map={"value": "x"})


def reading_instance_execute():
    step = component_step()
    inherited = step.execute

    async def execute(state, runtime, config=None):
        SEEN.append(config["configurable"].get("thread_id"))
        return await inherited(state, runtime, config)

    step.execute = execute
    return step


@pytest.mark.parametrize("place", list(PLACES))
@pytest.mark.parametrize("make", [reading_subclass, reading_instance_execute], ids=["subclass", "instance"])
async def test_an_execute_replacing_a_native_one_sees_the_generated_thread_id(place, make):
    SEEN.clear()
    result = await Pipeline(PLACES[place](make()), state_type=State).invoke({"x": 3})
    assert (result["out"], result["trail"]) == (4, ["add"])
    assert len(SEEN) == 1 and isinstance(SEEN[0], str) and SEEN[0]


def seen_thread_id():
    return get_config()["configurable"].get("thread_id")


class SeesThread(Component):
    async def _run(self, value):
        return [seen_thread_id(), ["add"]]


async def sees_thread(data):
    return [seen_thread_id(), ["add"]]


NATIVE_READERS = {
    "step(component)": lambda: ComponentStep("work", SeesThread(), output_state=["out", "trail"],
                                             input_map={"value": "x"}),
    "transform": lambda: StateOperatorStep("work", output_state=["out", "trail"], operation=sees_thread,
                                           input_map={"value": "x"}),
}


@pytest.mark.parametrize("place", list(PLACES))
@pytest.mark.parametrize("make", list(NATIVE_READERS.values()), ids=list(NATIVE_READERS))
async def test_work_reading_the_run_configuration_sees_the_generated_thread_id_in_every_place(place, make):
    result = await Pipeline(PLACES[place](make()), state_type=State).invoke({"x": 3})
    assert isinstance(result["out"], str) and result["out"]
    assert result["trail"] == ["add"]


class AlwaysDebug(logging.Logger):
    def isEnabledFor(self, level):
        return True


def disabled_logger(monkeypatch, logger):
    monkeypatch.setattr(logger, "disabled", True)


def logging_disabled(monkeypatch, logger):
    monkeypatch.setattr(logging.root.manager, "disable", logging.root.manager.disable)  # restored after the test
    logging.disable(logging.DEBUG)


def own_logger_class(monkeypatch, logger):
    monkeypatch.setattr(logger, "__class__", AlwaysDebug)
    logger.setLevel(logging.WARNING)


def patched_method(monkeypatch, logger):
    monkeypatch.setattr(logging.Logger, "isEnabledFor", lambda self, level: True)
    logger.setLevel(logging.WARNING)


def raised_level(monkeypatch, logger):
    logger.setLevel(logging.WARNING)


@pytest.mark.parametrize(
    "change, lines",
    [(disabled_logger, 0), (logging_disabled, 0), (raised_level, 0), (own_logger_class, 2), (patched_method, 2)],
    ids=["logger disabled", "logging disabled", "level raised", "logger class's own check", "patched standard check"],
)
async def test_the_debug_decision_follows_the_logger(caplog, monkeypatch, change, lines):
    step = Counting("count")
    logger = logging.getLogger("live-debug-logger")
    step._logger = logger
    pipeline = Pipeline([step], state_type=State)
    with caplog.at_level(logging.DEBUG, logger="live-debug-logger"):
        await pipeline.invoke({"x": 1})  # enabled first, so that the logger's level cache holds the answer
        change(monkeypatch, logger)
        caplog.clear()
        await pipeline.invoke({"x": 1})
    logger.setLevel(logging.NOTSET)
    assert len([record for record in caplog.records if record.name == "live-debug-logger"]) == lines


def lowered_level(logger, parent):
    logger.setLevel(logging.DEBUG)


def lowered_parent_level(logger, parent):
    parent.setLevel(logging.DEBUG)


def enabled_logger(logger, parent):
    logger.disabled = False


def replaced_level_cache(logger, parent):
    logger._cache = {logging.DEBUG: True}  # what the standard check answers from, as a level change would


@pytest.mark.parametrize(
    "change, disabled_first",
    [(lowered_level, False), (lowered_parent_level, False), (enabled_logger, True), (replaced_level_cache, False)],
    ids=["level lowered", "parent's level lowered", "logger enabled", "level cache replaced"],
)
async def test_debug_lines_start_once_the_logger_allows_them(caplog, change, disabled_first):
    parent = logging.getLogger("live-debug-parent")
    logger = logging.getLogger("live-debug-parent.step")
    parent.setLevel(logging.WARNING)
    logger.disabled = disabled_first
    step = Counting("count")
    step._logger = logger
    pipeline = Pipeline([step], state_type=State)
    caplog.set_level(logging.DEBUG, logger=logger.name)  # its handler takes debug records
    logger.setLevel(logging.DEBUG if disabled_first else logging.NOTSET)  # the logger's own level decides
    try:
        for _ in range(2):  # the second run answers from what the first one left
            await pipeline.invoke({"x": 1})
        assert not [record for record in caplog.records if record.name == logger.name]
        change(logger, parent)
        await pipeline.invoke({"x": 1})
    finally:
        logger.disabled = False
        logger.setLevel(logging.NOTSET)
        parent.setLevel(logging.NOTSET)
    assert [record.getMessage().split("|")[-2] for record in caplog.records if record.name == logger.name] == [
        "ENTRY", "EXIT"]


class CountingAgain(Counting):
    pass


class ComponentAgain(ComponentStep):
    pass


class OperatorAgain(StateOperatorStep):
    pass


async def hundredfold_node(self, state, runtime, config=None):
    return {"out": state["x"] * 100}


def prepare_tripled(self, state_dict, context_dict, safe=False):
    return {"value": state_dict["x"] * 3}


def resolve_tripled(self, key, state_dict, context_dict):
    return state_dict[key] * 3


async def fixed_execute(self, state, runtime, config=None):
    return {"out": 42}


async def tripled(data):
    return [data["value"] * 3, ["triple"]]


@pytest.mark.parametrize(
    "make, cls, member, replacement, before, after",
    [
        (lambda: CountingAgain("count"), CountingAgain, "_node_func", hundredfold_node, 2, 100),
        (lambda: ComponentAgain("work", Add(), output_state="out", input_map={"value": "x"}), ComponentAgain,
         "_prepare_inputs_from_dicts", prepare_tripled, [2, ["add"]], [4, ["add"]]),
        (lambda: OperatorAgain("work", output_state=["out", "trail"], operation=increment, input_map={"value": "x"}),
         OperatorAgain, "_resolve_input_value", resolve_tripled, 2, 4),
        (lambda: OperatorAgain("work", output_state=["out", "trail"], operation=increment, input_map={"value": "x"}),
         OperatorAgain, "operation", property(lambda self: tripled), 2, 3),
        (lambda: OperatorAgain("work", output_state=["out", "trail"], operation=increment, input_map={"value": "x"}),
         OperatorAgain, "execute", fixed_execute, 2, 42),
        (lambda: ComponentAgain("work", Add(), output_state="out", input_map={"value": "x"}), ComponentAgain,
         "execute", fixed_execute, [2, ["add"]], 42),
    ],
    ids=["node function", "component input preparation", "operator input resolution", "field as a property",
         "operator execute", "component execute"],
)
async def test_a_method_assigned_on_the_class_after_a_run_is_used(monkeypatch, make, cls, member, replacement,
                                                                   before, after):
    pipeline = Pipeline([make()], state_type=State)
    assert (await pipeline.invoke({"x": 1}))["out"] == before
    monkeypatch.setattr(cls, member, replacement, raising=False)
    assert (await pipeline.invoke({"x": 1}))["out"] == after


OWN_EVENTS = []
OWN_EMITTER = EventEmitter([OWN_EVENTS.append])


class OwnEmitterLog(LogStep):
    def _get_event_emitter_from_dicts(self, state_dict, context_dict):
        return OWN_EMITTER


def own_emitter_on_the_instance():
    step = LogStep("say", "x is {x}")
    step._get_event_emitter_from_dicts = lambda state_dict, context_dict: OWN_EMITTER
    return step


@pytest.mark.parametrize("make", [lambda: OwnEmitterLog("say", "x is {x}"), own_emitter_on_the_instance],
                         ids=["subclass", "instance"])
async def test_a_log_step_finds_its_emitter_through_a_replaced_lookup(make):
    OWN_EVENTS.clear()
    context_events = []
    pipeline = Pipeline([make()], state_type=State)
    await pipeline.invoke({"x": 5}, context={"event_emitter": EventEmitter([context_events.append])})
    assert [event.value for event in OWN_EVENTS] == ["x is 5"] and context_events == []


async def test_a_log_steps_emitter_lookup_replaced_on_its_class_after_a_run_is_used():
    class LaterLog(LogStep):
        pass

    OWN_EVENTS.clear()
    context_events = []
    pipeline = Pipeline([LaterLog("say", "x is {x}")], state_type=State)
    context = {"event_emitter": EventEmitter([context_events.append])}
    await pipeline.invoke({"x": 1}, context=context)
    LaterLog._get_event_emitter_from_dicts = lambda self, state_dict, context_dict: OWN_EMITTER
    await pipeline.invoke({"x": 2}, context=context)
    assert [event.value for event in context_events] == ["x is 1"]
    assert [event.value for event in OWN_EVENTS] == ["x is 2"]


# Members set on a step instance after it has run, then removed: each run follows what the instance holds then.
async def own_execute(state, runtime, config=None):
    return {"out": -1, "trail": ["own execute"]}


async def own_node(state, runtime, config=None):
    return {"out": -2, "trail": ["own node"]}


def own_inputs(state_dict, context_dict, safe=False):
    return {"value": 10}


def own_required():
    return {"value", "absent"}


def chain_text(error):
    texts = []
    while error is not None:
        texts.append(str(error))
        error = error.__cause__ or error.__context__
    return " | ".join(texts)


async def outcomes_of_runs(step, place, saver_kind, actions, state_type=State):
    """What a run of `step` in `place` gives after each of `actions` (the output and the trail's texts, or the error
    chain's text)."""
    checkpointer, manager = await saver(saver_kind)
    try:
        pipeline = Pipeline(places(state_type, ["out", "trail"])[place](step), state_type=state_type,
                            checkpointer=checkpointer)
        outcomes = []
        for action in actions:
            action()
            try:
                result = await pipeline.invoke({"x": 3}, thread_id=f"run-{len(outcomes)}")
                outcomes.append((result["out"], [getattr(item, "content", item) for item in result["trail"]]))
            except Exception as error:
                outcomes.append(chain_text(error))
    finally:
        if manager is not None:
            await manager.__aexit__(None, None, None)
    return outcomes


async def outcomes_around(step, place, saver_kind, change, undo):
    """What runs of `step` in `place` give before `change`, after it and after `undo`."""
    return await outcomes_of_runs(step, place, saver_kind, [lambda: None, change, undo])


@pytest.mark.parametrize("saver_kind", ["memory", "sqlite"])
@pytest.mark.parametrize("place", list(PLACES))
@pytest.mark.parametrize(
    "make, member, value, replaced",
    [
        (operator_step, "execute", own_execute, (-1, ["own execute"])),
        (component_step, "execute", own_execute, (-1, ["own execute"])),
        (operator_step, "_node_func", own_node, (-2, ["own node"])),
        (operator_step, "_prepare_inputs_from_dicts", own_inputs, (11, ["add"])),
        (component_step, "_get_required_arguments", own_required, "Missing required arguments: ['absent']"),
    ],
    ids=["operator execute", "component execute", "node function", "input preparation", "required arguments"],
)
async def test_an_instance_member_set_after_a_run_and_removed_again_takes_effect(place, saver_kind, make, member,
                                                                                 value, replaced):
    step = make()
    outcomes = await outcomes_around(step, place, saver_kind, lambda: setattr(step, member, value),
                                     lambda: delattr(step, member))
    assert outcomes[0] == outcomes[2] == (4, ["add"])
    if isinstance(replaced, tuple):
        assert outcomes[1] == replaced
    else:
        assert replaced in outcomes[1]


# Changes after a run that met every required argument through the map, each undone before a third run.
def mutated_map(step):
    del step.input_map["value"]
    step.input_map["other"] = "x"


def restored_map(step):
    step.input_map.clear()
    step.input_map["value"] = "x"


def replaced_requirements(step):
    type(step)._get_required_arguments = lambda self: {"value", "absent"}


def inherited_requirements(step):
    del type(step)._get_required_arguments


def own_component_step():
    class OwnComponentStep(ComponentStep):
        pass

    return OwnComponentStep("work", Add(), output_state=["out", "trail"], input_map={"value": "x"})


def own_component_class_step():
    class OwnAdd(Add):
        pass

    return ComponentStep("work", OwnAdd(), output_state=["out", "trail"], input_map={"value": "x"})


def redeclared_on_the_class(step):
    type(step.component).input_params = property(lambda component: NeedsAbsent)


def declaration_inherited(step):
    del type(step.component).input_params


@pytest.mark.parametrize("saver_kind", ["memory", "sqlite"])
@pytest.mark.parametrize("place", list(PLACES))
@pytest.mark.parametrize(
    "make, change, undo, message",
    [
        (component_step, mutated_map, restored_map, "['value']"),
        (component_step, lambda step: setattr(step, "input_map", {"other": "x"}),
         lambda step: setattr(step, "input_map", {"value": "x"}), "['value']"),
        (component_step, lambda step: setattr(step, "component", Double()),
         lambda step: setattr(step, "component", Add()), "['amount']"),
        (own_component_step, replaced_requirements, inherited_requirements, "['absent']"),
        (own_component_class_step, redeclared_on_the_class, declaration_inherited, "['absent']"),
    ],
    ids=["map changed in place", "map reassigned", "component reassigned", "requirements replaced on the class",
         "declaration replaced on the component's class"],
)
async def test_required_arguments_met_by_the_map_are_checked_again_after_a_change(place, saver_kind, make, change,
                                                                                   undo, message):
    step = make()
    outcomes = await outcomes_around(step, place, saver_kind, lambda: change(step), lambda: undo(step))
    assert outcomes[0] == outcomes[2] == (4, ["add"])
    assert f"Missing required arguments: {message}" in outcomes[1]


@pytest.mark.parametrize("duplicate", [copy.deepcopy, lambda step: pickle.loads(pickle.dumps(step))],
                         ids=["deepcopy", "pickle"])
async def test_a_duplicated_step_checks_its_own_map_after_it_changes(duplicate):
    step = component_step()
    assert (await Pipeline([step], state_type=State).invoke({"x": 3}))["out"] == 4
    duplicated = duplicate(step)  # after a run that met every required argument through the map
    del duplicated.input_map["value"]
    with pytest.raises(Exception) as raised:
        await Pipeline([duplicated], state_type=State).invoke({"x": 3})
    assert "Missing required arguments: ['value']" in chain_text(raised.value)
    assert (await Pipeline([step], state_type=State).invoke({"x": 3}))["out"] == 4


# A component whose declaration of its arguments changes while the step that runs it stays as it is.
class Redeclared(Add):
    declaration = None  # the model `input_params` gives instead of the one `_run` implies, when set

    @property
    def input_params(self):
        return self.declaration or super().input_params


class NeedsAbsent(BaseModel):
    value: Any
    absent: Any


class TwinRequirements(ComponentStep):
    """The required arguments as plain Python reads them from the declaration at each call."""

    def _get_required_arguments(self):
        fields = self.component.input_params.model_fields
        return {name for name, field in fields.items() if field.is_required()}


class MessageState(TypedDict, total=False):
    x: int
    out: int
    trail: Annotated[list, add_messages]


@pytest.mark.parametrize("saver_kind", ["memory", "sqlite"])
@pytest.mark.parametrize("place", list(PLACES))
@pytest.mark.parametrize("state_type", [State, MessageState], ids=["operator_add", "add_messages"])
@pytest.mark.parametrize("step_class", [ComponentStep, TwinRequirements], ids=["native", "python twin"])
async def test_required_arguments_are_read_from_the_declaration_at_every_run(place, saver_kind, state_type,
                                                                              step_class):
    component = Redeclared()
    step = step_class("work", component, output_state=["out", "trail"], input_map={"value": "x"})

    def declare(model):
        return lambda: setattr(component, "declaration", model)

    outcomes = await outcomes_of_runs(step, place, saver_kind,
                                      [declare(NeedsAbsent), declare(None), declare(NeedsAbsent), declare(None)],
                                      state_type)
    refused = "Missing required arguments: ['absent']"
    assert refused in outcomes[0] and refused in outcomes[2]  # a requirement gained after a run is refused
    assert outcomes[1] == outcomes[3] == (4, ["add"])  # one dropped after a refused run is no longer asked for


class Sealed(ComponentStep):
    """Takes no attribute its constructor did not set."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._sealed = True

    def __setattr__(self, name, value):
        if "_sealed" in vars(self) and name not in vars(self):
            raise AttributeError(f"no new attribute {name!r}")
        super().__setattr__(name, value)


@pytest.mark.parametrize("step_class", [ComponentStep, Sealed], ids=["plain", "sealed"])
async def test_a_run_writes_nothing_on_a_component_step(step_class):
    step = step_class("work", Add(), output_state=["out", "trail"], input_map={"value": "x"})
    before, pickled = dict(vars(step)), pickle.dumps(step)
    result = await Pipeline([step], state_type=State).invoke({"x": 3})
    assert (result["out"], result["trail"]) == (4, ["add"])
    assert vars(step) == before and pickle.dumps(step) == pickled
