"""WhileDoStep: loops in a running pipeline, condition results, wiring, keys, exclusions and the diagram."""

import re
import types

import pytest
from langgraph.checkpoint.memory import InMemorySaver
from langgraph.errors import GraphRecursionError
from vorl_core import Component, EventEmitter, RetryConfig

from flow_steps import FlowState, Mark, Opaque
from vorl_pipeline.exceptions import PipelineNotImplementedError, PipelineRuntimeError, PipelineTypeError, PipelineValueError
from vorl_pipeline.exclusions import ExclusionSet
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps.step_error_handler.keep_step_error_handler import KeepStepErrorHandler
from vorl_pipeline.steps import if_else, no_op, parallel
from vorl_pipeline.steps.interrupt_step import InterruptStep
from vorl_pipeline.steps.terminator_step import TerminatorStep
from vorl_pipeline.steps.try_catch_step import TryCatchStep
from vorl_pipeline.steps.while_do_step import WhileDoStep


def below(limit):
    return lambda data: data["n"] < limit


def looping(condition, body=None, **kwargs):
    """A pipeline of the loop `loop` over `body` (one marking step by default), then the step `after`."""
    loop = WhileDoStep("loop", body or Mark("body"), condition, **kwargs)
    return Pipeline([loop, Mark("after")], state_type=FlowState)


@pytest.mark.parametrize(
    "condition, passes, more",
    [(below(3), 3, "false"), (lambda data: False, 1, "false"), (below(1), 1, "false")],
    ids=["counter", "false-first", "false-after-one"],
)
async def test_the_body_runs_while_the_condition_holds_and_the_next_step_once(condition, passes, more):
    result = await looping(condition, output_state="more").invoke({})
    assert result == {"n": passes + 1, "trail": ["body"] * passes + ["after"], "more": more}


async def test_without_an_output_key_nothing_is_recorded():
    result = await looping(below(2)).invoke({})
    assert result == {"n": 3, "trail": ["body", "body", "after"]}


def answers(*results):
    """A condition that returns the given results one after another."""
    remaining = list(results)
    return lambda data: remaining.pop(0)


@pytest.mark.parametrize(
    "results, passes",
    [(["TRUE", "True", "true", "False"], 4), (["FALSE"], 1), ([True, False], 2)],
)
async def test_texts_in_any_letter_case_and_bools_decide(results, passes):
    result = await looping(answers(*results), output_state="more").invoke({})
    assert (result["trail"], result["more"]) == (["body"] * passes + ["after"], "false")


@pytest.mark.parametrize(
    "result, message",
    [
        (" true", "Callable condition must return 'true' or 'false', got ' true'. Make the condition return one of "
                  "these values and retry."),
        ("yes", "got 'yes'."),
        (1, "Callable condition must return bool or 'true'/'false' string. Make the condition return one of these "
            "values and retry."),
        (None, "must return bool or 'true'/'false' string."),
    ],
)
async def test_other_results_are_refused(result, message):
    with pytest.raises(PipelineValueError, match=re.escape(message)):
        await looping(lambda data: result).invoke({})


class Below(Component):
    """A component condition: true while `n` is below `limit`; records what it was given."""

    def __init__(self):
        self.calls = []

    async def _run(self, n, limit=3, event_emitter=None, **rest):
        self.calls.append({"n": n, "limit": limit, "event_emitter": event_emitter, **rest})
        return "TRUE" if n < limit else "false"


async def test_a_component_condition_gets_the_state_and_context_as_arguments():
    condition = Below()
    emitter = EventEmitter()
    result = await looping(condition, output_state="more").invoke(
        {"event_emitter": "from-state"}, context={"limit": 2, "event_emitter": emitter})
    assert result["trail"] == ["body", "body", "after"]
    assert condition.calls == [{"n": 1, "limit": 2, "event_emitter": emitter, "trail": ["body"]},
                               {"n": 2, "limit": 2, "event_emitter": emitter, "trail": ["body", "body"], "more": "true"}]
    condition.calls.clear()
    await looping(condition).invoke({"n": 5, "event_emitter": "from-state"})
    assert condition.calls == [{"n": 6, "limit": 3, "event_emitter": None, "trail": ["body"]}]


async def test_mapped_inputs_override_the_state_and_context():
    seen = []
    component = Below()

    def condition(data):
        seen.append(data)
        return False

    await looping(condition, input_map={"n": "dest", "gone": "missing"}).invoke(
        {"dest": "mapped", "event_emitter": "from-state"}, context={"n": "context", "event_emitter": EventEmitter()})
    await looping(component, input_map={"n": "n"}).invoke({}, context={"limit": 9})
    assert seen == [{"n": "mapped", "trail": ["body"], "dest": "mapped", "gone": None}]
    assert component.calls == [{"n": n, "limit": 3, "event_emitter": None} for n in (1, 2, 3)]


async def test_a_coroutine_condition_is_awaited_on_the_loop():
    async def condition(data):
        return data["n"] < 2

    result = await looping(condition, output_state="more").invoke({})
    assert result == {"n": 3, "trail": ["body", "body", "after"], "more": "false"}


async def never_again(self, condition, state_dict, context_dict, event_emitter, runtime):
    return (False, "false")


def emitter_in_the_way(self, runtime):
    return "replaced emitter"


# A replaced evaluation member ends the loop after one pass where the loop as built runs three.
REPLACED_MEMBERS = {
    "_evaluate_callable": (never_again, below(3)),
    "_evaluate_component": (never_again, Below()),
    "_get_event_emitter": (emitter_in_the_way, lambda data: "event_emitter" not in data and data["n"] < 3),
}


@pytest.mark.parametrize("how", ["subclass", "instance", "class patched after a run"])
@pytest.mark.parametrize("member", REPLACED_MEMBERS)
async def test_a_replaced_evaluation_member_is_used(how, member):
    replacement, condition = REPLACED_MEMBERS[member]
    members = {member: replacement} if how == "subclass" else {}
    loop = type("Loop", (WhileDoStep,), members)("loop", Mark("body"), condition)
    pipeline = Pipeline([loop, Mark("after")], state_type=FlowState)
    if how == "instance":
        setattr(loop, member, types.MethodType(replacement, loop))
    elif how == "class patched after a run":
        assert (await pipeline.invoke({}))["trail"] == ["body"] * 3 + ["after"]
        setattr(type(loop), member, replacement)
    assert (await pipeline.invoke({}))["trail"] == ["body", "after"]


async def test_a_runaway_loop_ends_in_the_recursion_limit():
    pipeline = Pipeline([WhileDoStep("loop", Mark("body"), lambda data: True), Mark("after")],
                        state_type=FlowState, recursion_limit=12)
    with pytest.raises(PipelineRuntimeError) as info:
        await pipeline.invoke({})
    assert isinstance(info.value.__cause__, GraphRecursionError)


async def test_a_recovered_condition_failure_leaves_the_loop():
    def failing(data):
        raise RuntimeError("cannot decide")

    result = await looping(failing, error_handler=KeepStepErrorHandler()).invoke({})
    assert result["trail"] == ["body", "after"]


async def test_it_cannot_run_directly():
    loop = WhileDoStep("loop", Mark("body"), below(3))
    message = "WhileDoStep cannot be executed directly; it requires graph routing. Run it as part of a pipeline."
    with pytest.raises(PipelineNotImplementedError, match=re.escape(message)):
        await loop.execute_direct({}, None)


async def test_the_condition_node_runs_under_the_loop_name(spans):
    await looping(below(2)).invoke({})
    names = [span.name for span in spans.get_finished_spans()]
    assert names.count("pipeline.step.loop") == 2
    assert "pipeline.step.loop__loop_condition" not in names


def test_wiring():
    body = [Mark("a"), Mark("b")]
    own = RetryConfig(max_retries=1)
    pipeline = Pipeline([WhileDoStep("loop", body, below(3), retry_config=own), Mark("after")], state_type=FlowState)
    graph = pipeline.graph
    loop = pipeline.steps[0]
    assert list(graph.nodes) == ["loop", "a", "b", "loop__loop_condition", "after"]
    assert graph.edges == {("__start__", "loop"), ("loop", "a"), ("a", "b"), ("b", "loop__loop_condition"),
                           ("after", "__end__")}
    # The condition node jumps back to the entry or on out of the loop: no plain edge leaves it.
    assert graph.nodes["loop__loop_condition"].ends == ("loop", "after")
    policies = {name: graph.nodes[name].retry_policy for name in graph.nodes}
    assert policies == {"loop": None, "a": loop.retry_policy, "b": loop.retry_policy,
                        "loop__loop_condition": loop.retry_policy, "after": None}


# What the loop leads to, and the trail a loop of two passes leaves.
LEADS_TO = {
    "the next step": (lambda loop: [loop, Mark("after")], ["body", "body", "after"]),
    "a terminator": (lambda loop: [loop, TerminatorStep("stop"), Mark("after")], ["body", "body"]),
    "the pipeline's end": (lambda loop: [loop], ["body", "body"]),
    "an if branch's join": (lambda loop: [if_else(lambda data: True, loop, Mark("no"), name="choose"),
                                          Mark("after")], ["body", "body", "after"]),
    "a join of expanded branches": (lambda loop: [parallel([[loop], [no_op("side")]], squash=False, name="fan"),
                                                  Mark("after")], ["body", "body", "after"]),
}


@pytest.mark.parametrize("place", LEADS_TO)
async def test_the_run_leaves_the_loop_once_for_what_follows(place):
    steps, trail = LEADS_TO[place]
    pipeline = Pipeline(steps(WhileDoStep("loop", Mark("body"), below(2))), state_type=FlowState,
                        checkpointer=InMemorySaver())
    assert (await pipeline.invoke({}, thread_id="t"))["trail"] == trail
    assert (await pipeline.get_state("t")).next == ()


async def test_an_interrupt_in_the_body_stops_each_pass_and_the_resume_goes_on_from_it():
    loop = WhileDoStep("loop", [Mark("body"), InterruptStep("ask", resume_value_map="x")], below(2))
    pipeline = Pipeline([loop, Mark("after")], state_type=FlowState, checkpointer=InMemorySaver())
    result = await pipeline.invoke({}, thread_id="t")
    for answer in ("first", "second"):
        assert "__interrupt__" in result
        assert (await pipeline.get_state("t")).next == ("ask",)
        result = await pipeline.resume("t", answer)
    assert (result["trail"], result["x"]) == (["body", "body", "after"], "second")
    assert (await pipeline.get_state("t")).next == ()


async def test_excluded_body_steps_are_left_out_of_the_chain():
    body = [Mark("a"), Mark("b"), Mark("c")]
    loop = WhileDoStep("loop", body, below(4))
    pipeline = Pipeline([loop, Mark("after")], state_type=FlowState)
    pipeline.exclusions.exclude("b")
    assert "b" not in pipeline.graph.nodes and ("a", "c") in pipeline.graph.edges
    assert (await pipeline.invoke({}))["trail"] == ["a", "c", "a", "c", "after"]
    assert loop.body is body and loop._get_child_steps() is body


def test_exclusions_pass_the_same_set_to_the_body():
    body = [Mark("a"), Mark("b")]
    loop = WhileDoStep("loop", body, below(3))
    loop.apply_exclusions(ExclusionSet.from_list(["loop", "loop.a"]))
    assert (loop.is_excluded, body[0].is_excluded, body[1].is_excluded) == (True, False, False)
    loop.apply_exclusions(ExclusionSet.from_list(["b"]))
    assert (loop.is_excluded, body[0].is_excluded, body[1].is_excluded) == (False, False, True)


@pytest.mark.parametrize(
    "body, output_state, keys",
    [
        (Mark("a"), "more", {"more", "n", "trail"}),
        ([Mark("a", writes={"x": 1}), Mark("b")], None, {"n", "trail", "x"}),
        ([Mark("a"), Opaque("opaque")], "more", None),
    ],
)
def test_output_keys_are_the_loop_key_and_the_body_keys(body, output_state, keys):
    assert WhileDoStep("loop", body, below(3), output_state=output_state).output_state_keys == keys


def test_construction():
    single = Mark("a")
    body = [single]
    loop = WhileDoStep("loop", body, below(3), {"n": "n"}, "more")
    assert (loop.body, loop.input_map, loop.output_state, loop.input_state_keys) == (body, {"n": "n"}, "more", None)
    assert loop.body is body
    assert WhileDoStep("loop", single, Below()).body == [single]


@pytest.mark.parametrize(
    "body, condition, input_map, error, message",
    [
        ([], below(3), None, PipelineTypeError,
         "WhileDoStep body cannot be empty. Pass at least one pipeline step and retry."),
        ((Mark("a"),), below(3), None, PipelineTypeError,
         "WhileDoStep body must contain only pipeline step instances. Pass only pipeline steps and retry."),
        ([Mark("a"), "b"], below(3), None, PipelineTypeError, "WhileDoStep body must contain only pipeline step"),
        ([Mark("a")], "true", None, PipelineTypeError,
         "WhileDoStep condition must be a Component or Callable. Pass a Component or a callable and retry."),
        ([Mark("a")], None, None, PipelineTypeError, "WhileDoStep condition must be a Component or Callable."),
        ([], None, 5, PipelineTypeError, "input_map must be None, a dict, or a list."),
    ],
)
def test_construction_refusals(body, condition, input_map, error, message):
    with pytest.raises(error, match=re.escape(message)):
        WhileDoStep("loop", body, condition, input_map=input_map)


def test_diagram():
    assert WhileDoStep("main_loop", Mark("a"), below(3)).get_mermaid_diagram() == (
        "graph TD;\nsubgraph main_loop__subgraph [main_loop]\n    main_loop\n"
        "    main_loop__loop_condition -- true --> main_loop\nend")
    nested = WhileDoStep("outer", [Mark("a"), WhileDoStep("inner", Mark("b"), below(3))], below(3))
    assert nested.get_mermaid_diagram().split("\n") == [
        "graph TD;", "subgraph outer__subgraph [outer]", "    outer", "    outer__loop_condition -- true --> outer",
        "end", "subgraph inner__subgraph [inner]", "    inner", "    inner__loop_condition -- true --> inner", "end"]
    assert WhileDoStep("end", Mark("a"), below(3)).get_mermaid_diagram().split("\n") == [
        "graph TD;", 'subgraph node__end__subgraph ["end"]', '    node__end["end"]',
        '    end__loop_condition -- true --> node__end["end"]', "end"]


@pytest.mark.parametrize(
    "after, leaves_for",
    [([Mark("after")], "after"), ([], "__end__")],
    ids=["next-step", "pipeline-end"],
)
def test_the_pipeline_diagram_leads_out_of_the_loop_from_its_condition(after, leaves_for):
    lines = Pipeline([WhileDoStep("loop", Mark("body"), below(3)), *after], state_type=FlowState).get_mermaid_diagram()
    lines = [line.strip() for line in lines.split("\n")]
    assert f"loop__loop_condition --> {leaves_for}" in lines
    assert "loop__loop_condition -- true --> loop" in lines
    assert "loop__loop_condition --> loop" not in lines
