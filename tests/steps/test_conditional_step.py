"""The conditional step: construction, condition evaluation and route selection, condition inputs and both
execution paths (the graph jump and the inline direct run)."""

import asyncio
import logging
import re
import threading

import pytest
from langgraph.checkpoint.memory import InMemorySaver
from langgraph.graph import END
from langgraph.types import Command, interrupt
from vorl_core import EventEmitter

from vorl_pipeline.exceptions import PipelineKeyError, PipelineTypeError, PipelineValueError
from vorl_pipeline.exclusions import ExclusionSet
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps._func import if_else
from vorl_pipeline.steps.conditional_step import DEFAULT_BRANCH, ConditionalStep, ConditionInputs
from vorl_pipeline.steps.guard_step import GuardStep
from vorl_pipeline.steps.no_op_step import NoOpStep
from vorl_pipeline.steps.subgraph_step import SubgraphStep
from vorl_pipeline.steps.terminator_step import TerminatorStep
from vorl_pipeline.steps.try_catch_step import TryCatchStep
from vorl_pipeline.types import Group, Val
from vorl_pipeline.utils.schema_inference import PipelineSchemaError

from branching_fixtures import Mark, Opaque, Recorder, RouteState, Router, runtime

REFUSED_CONDITION = "All conditions must be either Component or Callable. Pass a Component or a callable and retry."


def warnings_of(caplog, name):
    return [record for record in caplog.records if record.name == name and record.levelno == logging.WARNING]


def step_with(condition=None, branches=None, **kwargs):
    return ConditionalStep("R", {"a": Mark("A"), DEFAULT_BRANCH: Mark("B")} if branches is None else branches,
                           condition, **kwargs)


# ---------------------------------------------------------------- definition


def test_default_branch_constant():
    assert DEFAULT_BRANCH == "__default__"


def is_a(state):
    return "a"


RECORDER = Recorder()


@pytest.mark.parametrize(
    "condition, expected",
    [(None, None), (is_a, [is_a]), (RECORDER, [RECORDER]), ([], [])],
    ids=["none", "callable", "component", "empty-list"],
)
def test_condition_is_normalised(condition, expected):
    assert step_with(condition).condition == expected


def test_a_condition_list_is_kept_as_the_same_object():
    conditions = [Recorder(), is_a]
    step = step_with(conditions)
    assert step.condition is conditions
    conditions.append(is_a)
    assert len(step.condition) == 3


@pytest.mark.parametrize("condition", [(is_a, is_a), "route", [is_a, 1]], ids=["tuple", "string", "int-in-list"])
def test_refused_conditions(condition):
    with pytest.raises(PipelineTypeError, match=re.escape(REFUSED_CONDITION)):
        step_with(condition)


def test_missing_default_branch_warns_at_the_callers_line(caplog):
    caplog.set_level(logging.WARNING)
    ConditionalStep("switch", {"a": Mark("A")})
    ConditionalStep("with_default", {DEFAULT_BRANCH: Mark("B")})
    assert not warnings_of(caplog, "with_default")
    [record] = warnings_of(caplog, "switch")
    assert record.getMessage() == (
        "No default branch (__default__) defined in ConditionalStep 'switch'. This may lead to runtime errors if "
        "conditions return unexpected values.")
    assert record.pathname == __file__


def test_construction_by_position_takes_the_defaults():
    branches = {"a": Mark("A")}
    step = ConditionalStep("R", branches)
    assert (step.name, step.condition, step.output_state, step.evaluate_concurrently) == ("R", None, None, False)
    assert step.input_map == {}
    assert step.input_state_keys is None
    assert step.condition_aggregator(["x", 1, True]) == "x;1;True"


def test_branches_are_copied_once_and_later_changes_of_the_callers_mapping_do_not_reach_the_step():
    first, second = Mark("A"), Mark("B")
    given = {"a": first}
    step = ConditionalStep("R", given)
    given["a"] = second
    given["b"] = second
    assert step.branches == {"a": first} and step.branches is not given
    assert step._original_branches == {"a": first}
    step.apply_exclusions(ExclusionSet.from_list([]))
    assert step.branches == {"a": first}


def test_branches_must_be_a_mapping():
    with pytest.raises(PipelineTypeError, match="branches must be a dict"):
        ConditionalStep("R", [Mark("A")])


@pytest.mark.parametrize(
    "results, route", [(["a", 1, True], "a;1;True"), ([], ""), (["only"], "only"), ([None, False], "None;False")])
def test_default_aggregator(results, route):
    assert step_with().condition_aggregator(results) == route


# ---------------------------------------------------------------- route selection


def returns(value, calls=None):
    async def condition(data):
        if calls is not None:
            calls.append(value)
        return value

    return condition


@pytest.mark.parametrize(
    "kwargs, branch_keys, state, route",
    [
        ({"input_map": {"q": "route"}}, ["x", DEFAULT_BRANCH], {"route": "x"}, "x"),
        ({"input_map": {"q": "route"}}, ["3", DEFAULT_BRANCH], {"route": 3}, "3"),
        ({"input_map": ["route"]}, ["x"], {"route": "x", "other": 1}, "x"),
        ({}, ["x;1"], {"route": "x", "other": 1}, "x;1"),
        ({"condition": [returns("a"), returns("b")]}, ["a;b"], {}, "a;b"),
        ({"condition": [returns("a"), returns("b")], "evaluate_concurrently": True}, ["a;b"], {}, "a;b"),
        ({"condition": []}, ["", DEFAULT_BRANCH], {}, ""),
        ({"condition": returns("a"), "condition_aggregator": lambda results: results[0].upper()}, ["A"], {}, "A"),
    ],
    ids=["one-lookup", "integer-value", "list-input-map", "no-condition-no-map", "sequential", "concurrent",
         "empty-list", "custom-aggregator"],
)
async def test_route_selection(kwargs, branch_keys, state, route):
    step = ConditionalStep("R", {key: Mark(f"s{i}") for i, key in enumerate(branch_keys)}, **kwargs)
    assert await step.select_path(state, runtime()) == route


@pytest.mark.parametrize(
    "kwargs, state, route",
    [
        ({}, {"route": "x", "other": 1}, "x;1"),
        ({"condition": []}, {}, ""),
        ({"condition": returns(7)}, {}, "7"),
    ],
    ids=["joined-state-values", "empty-list-without-that-key", "integer-result"],
)
async def test_an_invalid_route_gives_the_default_with_a_warning(kwargs, state, route, caplog):
    step = ConditionalStep("R", {"a": Mark("A")}, **kwargs)
    caplog.set_level(logging.WARNING)
    assert await step.select_path(state, runtime()) == DEFAULT_BRANCH
    [record] = [r for r in warnings_of(caplog, "R") if "logical route" in r.getMessage()]
    assert record.getMessage() == (
        f"Condition aggregator returned logical route '{route}' which is not a valid branch key in step 'R'. "
        "Returning '__default__'.")


async def test_without_a_condition_state_values_then_new_context_values_make_the_route():
    step = ConditionalStep("R", {"1;2;3": Mark("A")})
    assert await step.select_path({"a": 1, "b": 2}, runtime({"b": 20, "c": 3})) == DEFAULT_BRANCH
    assert await step.select_path({"a": 1, "b": 2}, runtime({"c": 3})) == "1;2;3"


async def test_a_missing_lookup_key_runs_no_condition():
    calls = []
    step = ConditionalStep("R", {"a": Mark("A")}, returns("a", calls), input_map={"q": "absent"})
    with pytest.raises(PipelineKeyError, match=re.escape("Missing required keys in state/config: ['absent']")):
        await step.select_path({}, runtime())
    assert calls == []


async def test_sequential_evaluation_stops_at_the_first_failing_condition():
    calls = []

    def fails(data):
        raise ValueError("broken")

    step = ConditionalStep("R", {"a": Mark("A")}, [fails, returns("a", calls)])
    with pytest.raises(ValueError, match="broken"):
        await step.select_path({}, runtime())
    assert calls == []


@pytest.mark.parametrize("concurrent, seen_by_second", [(False, 1), (True, None)], ids=["sequential", "concurrent"])
async def test_callables_share_the_inputs_only_when_evaluated_one_after_another(concurrent, seen_by_second):
    seen = []

    async def first(data):
        data["written"] = 1
        await asyncio.sleep(0)
        return "a"

    async def second(data):
        await asyncio.sleep(0)
        seen.append(data.get("written"))
        return "b"

    step = ConditionalStep("R", {"a;b": Mark("A")}, [first, second], evaluate_concurrently=concurrent)
    state = {"route": "x"}
    assert await step.select_path(state, runtime()) == "a;b"
    assert seen == [seen_by_second]
    assert state == {"route": "x"}


async def test_a_plain_function_condition_runs_in_a_worker_thread():
    threads = []

    def condition(data):
        threads.append(threading.current_thread())
        return "a"

    step = ConditionalStep("R", {"a": Mark("A")}, condition)
    assert await step.select_path({}, runtime()) == "a"
    assert threads[0] is not threading.main_thread()


async def test_component_conditions_receive_keyword_arguments_and_the_event_emitter():
    emitter = EventEmitter()
    mapped = Recorder()
    unmapped = Recorder()
    with_map = ConditionalStep("R", {"a": Mark("A")}, mapped, input_map={"q": "route", "k": Val(3)})
    without_map = ConditionalStep("S", {"a": Mark("A")}, unmapped)
    state = {"route": "x", "other": 1, "event_emitter": emitter}
    assert await with_map.select_path(state, runtime({"c": 2})) == "a"
    assert await without_map.select_path(state, runtime({"c": 2})) == "a"
    assert mapped.calls == [{"q": "x", "k": 3, "event_emitter": emitter}]
    assert unmapped.calls == [{"route": "x", "other": 1, "c": 2, "event_emitter": emitter}]


async def test_a_component_of_a_literal_only_input_map_receives_only_the_literals():
    recorder = Recorder()
    step = ConditionalStep("R", {"a": Mark("A")}, recorder, input_map={"k": Val(3)})
    await step.select_path({"route": "x"}, runtime())
    assert recorder.calls == [{"k": 3, "event_emitter": None}]


async def test_a_callable_receives_state_context_and_literals_in_one_dictionary():
    emitter = EventEmitter()
    received = []

    def condition(data):
        received.append(dict(data))
        return "a"

    step = ConditionalStep("R", {"a": Mark("A")}, condition, input_map={"q": "route", "k": Val(3)})
    await step.select_path({"route": "x", "k": 0}, runtime({"event_emitter": emitter}))
    assert received == [{"route": "x", "k": 3, "event_emitter": emitter}]


async def test_a_router_like_component_selects_the_branch_of_a_pipeline():
    ran = []
    router = Router({"hello": "greeting", "bye": "farewell"})
    step = ConditionalStep("route", {"greeting": Mark("greet", ran), "farewell": Mark("wave", ran),
                                     DEFAULT_BRANCH: Mark("shrug", ran)},
                           router, output_state="picked", input_map={"text": "answer"})
    pipeline = Pipeline([step, Mark("after", ran)], state_type=RouteState)
    for text, picked, branch in [("hello", "greeting", "greet"), ("bye", "farewell", "wave"),
                                 ("what", DEFAULT_BRANCH, "shrug")]:
        ran.clear()
        result = await pipeline.invoke({"answer": text})
        assert result["picked"] == picked
        assert ran == [branch, "after"]
    assert [call["text"] for call in router.calls] == ["hello", "bye", "what"]


# ---------------------------------------------------------------- condition inputs


LITERAL = Val(1)


@pytest.mark.parametrize(
    "condition, input_map, merged, mapped, has_mapped_specs",
    [
        (None, {"q": "k"}, None, {"q": "state-k"}, True),
        (None, {"lit": LITERAL}, {"k": "state-k", "shared": "context", "c": 1, "lit": 1}, None, False),
        (None, None, {"k": "state-k", "shared": "context", "c": 1}, None, False),
        ("callable", {"q": "absent", "lit": Val(3)}, {"k": "state-k", "shared": "context", "c": 1, "lit": 3}, None,
         False),
        ("component", {"q": "k"}, None, {"q": "state-k"}, False),
        ("component", None, {"k": "state-k", "shared": "context", "c": 1}, None, False),
        ("both", {"q": "k"}, {"k": "state-k", "shared": "context", "c": 1}, {"q": "state-k"}, False),
        ("both", None, {"k": "state-k", "shared": "context", "c": 1}, None, False),
        ("empty", {"q": "k"}, None, None, False),
        (None, {"g": Group(Val(5))}, {"k": "state-k", "shared": "context", "c": 1, "g": 5}, None, False),
        (None, {"g": Group("k")}, None, {"g": "state-k"}, True),
        (None, {"shared": Val("literal")}, {"k": "state-k", "shared": "literal", "c": 1}, None, False),
    ],
    ids=["no-condition-lookup", "no-condition-literal", "no-condition-no-map", "callable", "component-with-map",
         "component-without-map", "both-with-map", "both-without-map", "empty-list", "group-literal",
         "group-lookup", "literal-wins"],
)
def test_condition_inputs(condition, input_map, merged, mapped, has_mapped_specs):
    conditions = {None: None, "callable": is_a, "component": Recorder(), "both": [Recorder(), is_a], "empty": []}
    step = ConditionalStep("R", {"a": Mark("A")}, conditions[condition], input_map=input_map)
    inputs = step._prepare_input_data({"k": "state-k", "shared": "state"}, runtime({"shared": "context", "c": 1}))
    assert isinstance(inputs, ConditionInputs)
    assert (inputs.merged, inputs.mapped, inputs.has_mapped_specs) == (merged, mapped, has_mapped_specs)
    if merged is not None:
        assert list(inputs.merged) == list(merged)


def emitters():
    return EventEmitter(), EventEmitter()


@pytest.mark.parametrize("condition", [None, "component"], ids=["merged-built", "mapped-only"])
def test_a_literal_event_emitter_wins_over_the_context(condition):
    literal, in_context = emitters()
    step = ConditionalStep("R", {"a": Mark("A")}, None if condition is None else Recorder(),
                           input_map={"q": "k", "event_emitter": Val(literal)})
    inputs = step._prepare_input_data({"k": 1}, runtime({"event_emitter": in_context}))
    assert inputs.event_emitter is literal
    assert "event_emitter" not in (inputs.mapped or {})


def test_a_present_none_emitter_in_the_context_hides_the_states():
    in_state, _ = emitters()
    step = ConditionalStep("R", {"a": Mark("A")}, [])
    inputs = step._prepare_input_data({"event_emitter": in_state}, runtime({"event_emitter": None}))
    assert (inputs.merged, inputs.mapped, inputs.event_emitter) == (None, None, None)


def test_a_lookup_entry_named_event_emitter_does_not_supply_the_emitter():
    in_state, in_context = emitters()
    step = ConditionalStep("R", {"a": Mark("A")}, Recorder(), input_map={"event_emitter": "k"})
    inputs = step._prepare_input_data({"k": in_state}, runtime({"event_emitter": in_context}))
    assert inputs.mapped == {}
    assert inputs.event_emitter is in_context


def test_a_runtime_without_context_counts_as_an_empty_context():
    step = ConditionalStep("R", {"a": Mark("A")})
    assert step._prepare_input_data({"k": 1}, runtime(None)).merged == {"k": 1}


# ---------------------------------------------------------------- execution in the graph node


async def test_execute_writes_the_route_and_jumps_to_the_first_step_of_the_branch():
    step = ConditionalStep("R", {"a": [Mark("s1"), Mark("s2")], DEFAULT_BRANCH: Mark("B")}, returns("a"),
                           output_state="r")
    command = await step.execute({}, runtime())
    assert isinstance(command, Command)
    assert (command.update, command.goto) == ({"r": "a"}, "s1")
    step.output_state = None
    command = await step.execute({}, runtime())
    assert (command.update, command.goto) == (None, "s1")


async def test_a_failing_condition_is_logged_recorded_on_the_span_and_takes_the_default(caplog, spans):
    caplog.set_level(logging.WARNING)

    def fails(data):
        raise ValueError("no route")

    step = ConditionalStep("R", {"a": Mark("A"), DEFAULT_BRANCH: Mark("B")}, fails, output_state="r")
    command = await step.execute({}, runtime())
    assert (command.update, command.goto) == ({"r": DEFAULT_BRANCH}, "B")
    [record] = warnings_of(caplog, "R")
    assert record.getMessage() == (
        "Error during condition evaluation for step 'R': no route. Returning '__default__' as logical route.")
    [span] = [s for s in spans.get_finished_spans() if s.name == "pipeline.step.R.condition_evaluation"]
    assert span.status.status_code.name == "ERROR"
    assert [event.name for event in span.events] == ["vorl.step.error"]
    assert "vorl.condition.branches" not in span.attributes


async def test_a_successful_evaluation_is_recorded_on_its_span_under_the_step_span(spans):
    step = ConditionalStep("R", {"a": Mark("A"), "b": Mark("B")}, returns("b"))
    pipeline = Pipeline([step], state_type=RouteState)
    await pipeline.invoke({})
    finished = {s.name: s for s in spans.get_finished_spans()}
    evaluation = finished["pipeline.step.R.condition_evaluation"]
    assert evaluation.attributes["vorl.condition.branches"] == "a,b"
    assert [(e.name, dict(e.attributes)) for e in evaluation.events] == [("vorl.condition.evaluated", {"result": "b"})]
    assert evaluation.status.status_code.name == "OK"
    assert evaluation.parent.span_id == finished["pipeline.step.R"].context.span_id


async def test_a_cancelled_condition_is_not_taken_for_a_failure():
    async def cancelled(data):
        raise asyncio.CancelledError()

    step = ConditionalStep("R", {DEFAULT_BRANCH: Mark("B")}, cancelled)
    with pytest.raises(asyncio.CancelledError):
        await step.execute({}, runtime())
    with pytest.raises(asyncio.CancelledError):
        await step.execute_direct({}, runtime())


async def test_a_condition_that_interrupts_suspends_the_run_and_resumes_with_the_answer():
    ran = []

    def ask(data):
        return interrupt("which way?")

    step = ConditionalStep("R", {"left": Mark("L", ran), DEFAULT_BRANCH: Mark("D", ran)}, ask, output_state="picked")
    pipeline = Pipeline([step], state_type=RouteState, checkpointer=InMemorySaver())
    suspended = await pipeline.invoke({}, thread_id="t")
    assert [item.value for item in suspended["__interrupt__"]] == ["which way?"]
    assert ran == []
    resumed = await pipeline.resume("t", "left")
    assert resumed["picked"] == "left" and ran == ["L"]


def no_branch_message(route):
    return (f"Route '{route}' of step 'R' has no branch and the step has no default branch. Valid routes: ['a']. "
            f"Add a branch for this route or a '__default__' branch and retry.")


@pytest.mark.parametrize(
    "condition, route",
    [(returns("z"), DEFAULT_BRANCH), (lambda data: 1 / 0, DEFAULT_BRANCH)],
    ids=["unknown-route", "failing-condition"],
)
async def test_a_route_without_branch_or_default_fails_alike_in_graph_and_direct_runs(condition, route):
    step = ConditionalStep("R", {"a": Mark("A")}, condition, output_state="picked")
    with pytest.raises(PipelineValueError, match=re.escape(no_branch_message(route))):
        await Pipeline([step], state_type=RouteState).invoke({})
    with pytest.raises(PipelineValueError, match=re.escape(no_branch_message(route))):
        await step.execute_direct({}, runtime())


async def test_a_branch_entry_set_to_none_after_construction_falls_back_to_the_default_branch():
    ran = []
    step = ConditionalStep("R", {DEFAULT_BRANCH: Mark("D", ran)}, returns("a"), output_state="picked")
    step.branches = {"a": None, DEFAULT_BRANCH: step.branches[DEFAULT_BRANCH]}  # the constructor refuses None
    command = await step.execute({}, runtime())
    assert (command.update, command.goto) == ({"picked": DEFAULT_BRANCH}, "D")
    assert await step.execute_direct({}, runtime()) == {"picked": DEFAULT_BRANCH, "last": "D"}


async def test_an_empty_branch_passes_through_to_the_join_node_and_runs_nothing_directly(caplog):
    caplog.set_level(logging.WARNING)
    step = ConditionalStep("R", {"a": [], DEFAULT_BRANCH: Mark("D")}, returns("a"), output_state="picked")
    command = await step.execute({}, runtime())
    assert (command.update, command.goto) == ({"picked": "a"}, "R__merge")
    assert not warnings_of(caplog, "R")
    assert await step.execute_direct({}, runtime()) == {"picked": "a"}
    step.output_state = None
    assert await step.execute_direct({}, runtime()) is None


@pytest.mark.parametrize("condition, trail", [(lambda data: False, ["C"]), (lambda data: True, ["A", "C"])])
@pytest.mark.parametrize("direct", [False, True], ids=["graph", "inline"])
async def test_an_empty_branch_goes_on_to_the_next_step(condition, trail, direct):
    ran = []
    step = if_else(condition, [Mark("A", ran)], [])
    # Inline, the conditional runs inside a try-catch body, whose node runs it directly.
    steps = [TryCatchStep("T", [step]), Mark("C", ran)] if direct else [step, Mark("C", ran)]
    await Pipeline(steps, state_type=RouteState).invoke({})
    assert ran == trail


# ---------------------------------------------------------------- direct execution


async def test_direct_run_hands_the_route_to_the_branch_and_merges_its_update():
    first = Mark("s1", writes="answer")
    step = ConditionalStep("R", {"a": [first, Mark("s2", writes="picked")]}, returns("a"), output_state="picked")
    state = {"other": 1}
    assert await step.execute_direct(state, runtime()) == {"picked": "s2", "answer": "s1"}
    assert first.seen == [{"other": 1, "picked": "a"}]
    assert state == {"other": 1}


@pytest.mark.parametrize(
    "branch, output_state, expected",
    [
        (Mark("s1", writes="answer"), "picked", {"picked": "a", "answer": "s1"}),
        (Mark("s1", writes="answer"), None, {"answer": "s1"}),
        (Opaque("quiet"), None, None),
        (Opaque("quiet"), "picked", {"picked": "a"}),
    ],
    ids=["route-and-update", "update-only", "nothing", "route-only"],
)
async def test_direct_run_results(branch, output_state, expected):
    step = ConditionalStep("R", {"a": branch}, returns("a"), output_state=output_state)
    assert await step.execute_direct({}, runtime()) == expected


async def test_steps_marked_excluded_are_left_out_of_direct_runs_wiring_and_output_keys():
    ran = []
    kept, skipped = Mark("kept", ran, writes="answer"), Mark("skipped", ran, writes="other")
    step = ConditionalStep("R", {"a": [skipped, kept], "b": Mark("B", ran)}, returns("a"), output_state="picked")
    step.apply_exclusions(ExclusionSet.from_list(["R.a.skipped"]))
    assert skipped.is_excluded
    assert step.output_state_keys == {"picked", "answer", "last"}
    assert await step.execute_direct({}, runtime()) == {"picked": "a", "answer": "kept"}
    assert ran == ["kept"]
    command = await step.execute({}, runtime())
    assert command.goto == "kept"
    ran.clear()
    pipeline = Pipeline([step], state_type=RouteState)
    assert "skipped" not in pipeline.graph.nodes
    assert (await pipeline.invoke({}))["answer"] == "kept"
    assert ran == ["kept"]


async def test_a_branch_whose_steps_are_all_excluded_does_nothing_and_the_run_goes_on():
    ran = []
    step = ConditionalStep("R", {"a": [Mark("x", ran), Mark("y", ran)], "b": Mark("B", ran)}, returns("a"))
    pipeline = Pipeline([step, Mark("after", ran)], state_type=RouteState)
    pipeline.exclusions.exclude("R.a.x", "R.a.y")
    assert isinstance(step.branches["a"], NoOpStep) and step.branches["a"].name == "NoOp_a"
    await pipeline.invoke({})
    assert ran == ["after"]
    assert await step.execute_direct({}, runtime()) is None


@pytest.mark.parametrize("concurrent", [False, True])
async def test_a_failing_guard_inside_an_inline_branch_stops_the_steps_after_it(concurrent):
    ran = []
    guard = GuardStep("G", lambda data: data.get("ok"), Mark("pass", ran), [Mark("refuse", ran)])
    step = ConditionalStep("R", {"a": [Mark("before", ran), guard, Mark("after", ran)]}, returns("a"),
                           evaluate_concurrently=concurrent)
    assert await step.execute_direct({"ok": True}, runtime()) == {"last": "after"}
    assert ran == ["before", "pass", "after"]
    ran.clear()
    assert await step.execute_direct({"ok": False}, runtime()) == {"last": "refuse"}
    assert ran == ["before", "refuse"]


@pytest.mark.parametrize(
    "inner_branch",
    [
        lambda ran: [Mark("one", ran), TerminatorStep("stop"), Mark("two", ran)],
        lambda ran: GuardStep("guard", lambda data: False, Mark("two", ran), Mark("one", ran)),
    ],
    ids=["terminator-in-list", "failing-guard-alone"],
)
async def test_a_path_ended_inline_stops_the_steps_after_it_in_the_enclosing_branches(inner_branch):
    ran = []
    inner = ConditionalStep("inner", {"a": inner_branch(ran)}, returns("a"))
    outer = ConditionalStep("outer", {"a": [inner, Mark("three", ran)], "b": Mark("B", ran)}, returns("a"))
    assert await outer.execute_direct({}, runtime()) == {"last": "one"}
    assert ran == ["one"]


@pytest.mark.parametrize(
    "output_state, branches, keys",
    [
        ("r", {"a": Mark("A", writes="x"), "b": [Mark("B", writes="y")]}, {"r", "x", "y"}),
        ("r", {"a": Mark("A", writes="x"), "b": Opaque("opaque")}, None),
        (None, {"a": NoOpStep("n1"), "b": [NoOpStep("n2")]}, set()),
        (None, {"a": [Mark("A", writes="x"), "not a step"]}, {"x"}),
    ],
    ids=["declared", "opaque", "no-ops", "non-step-items-ignored"],
)
def test_output_state_keys(output_state, branches, keys):
    step = ConditionalStep("R", {}, output_state=output_state)
    step.branches = branches  # set after construction, which refuses items that are not steps
    assert step.output_state_keys == keys


def test_get_step_by_name():
    first, second = Mark("s1"), Mark("s2")
    nested = ConditionalStep("N", {"x": Mark("deep")})
    step = ConditionalStep("R", {})
    # set after construction, which refuses the mixed list
    step.branches = {"a": [first, second], "b": nested, "c": Mark("s2"), "d": [Mark("in_mixed_list"), "text"]}
    assert step._get_step_by_name("s2") is second
    assert step._get_step_by_name("N") is nested
    for absent in ["deep", "in_mixed_list", "nobody"]:
        assert step._get_step_by_name(absent) is None


@pytest.mark.parametrize(
    "branch, entry",
    [(Mark("s"), "s"), ([Mark("s1"), Mark("s2")], "s1"), ([], None), ([Mark("s"), "x"], None), ("text", None)],
    ids=["step", "list", "empty", "mixed-list", "other"],
)
def test_branch_entry_point(branch, entry):
    assert step_with()._get_branch_entry_point(branch) == entry


# ---------------------------------------------------------------- with the pipeline's other subsystems


def test_schema_inference_refuses_a_pipeline_with_a_conditional_step():
    step = ConditionalStep("R", {"a": Mark("A")}, returns("a"))
    pipeline = Pipeline([step], infer_schema=True)
    with pytest.raises(PipelineSchemaError, match="'R' has conditional output keys"):
        pipeline._resolve_graph_schemas()
    step.is_excluded = True
    assert pipeline._resolve_graph_schemas()[0].__name__ == "PipelineAutoState"


async def test_a_nested_pipeline_runs_its_conditional_step_inline_on_its_fast_path():
    ran = []
    step = ConditionalStep("R", {"a": [Mark("A", ran)], DEFAULT_BRANCH: Mark("B", ran, writes="answer")},
                           input_map={"q": "route"}, output_state="picked")
    inner = Pipeline([step, Mark("C", ran, writes="other")], state_type=RouteState)
    assert inner._supports_subgraph_fast_path()
    outer = Pipeline([SubgraphStep("nested", inner, output_state_map={"picked": "picked", "last": "last",
                                                                         "answer": "answer", "other": "other"})],
                     state_type=RouteState)
    for route, picked, expected in [("a", "a", ["A", "C"]), ("zzz", DEFAULT_BRANCH, ["B", "C"])]:
        ran.clear()
        result = await outer.invoke({"route": route})
        assert result["picked"] == picked
        assert ran == expected
