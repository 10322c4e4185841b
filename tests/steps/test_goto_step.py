"""GoToStep: jumps in a running pipeline, target resolution and checks, wiring, diagram and exclusions."""

import re

import pytest
from langgraph.graph import START, StateGraph
from vorl_core import RetryConfig

from flow_steps import FlowState, Mark
from vorl_pipeline.exceptions import PipelineKeyError, PipelineTypeError, PipelineValueError
from vorl_pipeline.exclusions import ExclusionSet
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps.conditional_step import ConditionalStep
from vorl_pipeline.steps.goto_step import GoToStep
from vorl_pipeline.steps.step_error_handler.keep_step_error_handler import KeepStepErrorHandler
from vorl_pipeline.steps.subgraph_step import SubgraphStep
from vorl_pipeline.steps.try_catch_step import TryCatchStep
from vorl_pipeline.steps.while_do_step import WhileDoStep
from vorl_pipeline.types import Val


def pick(goto, *targets):
    """A pipeline that starts with `goto`, followed by one marking step per target name."""
    return Pipeline([goto, *(Mark(name) for name in targets)], state_type=FlowState)


@pytest.mark.parametrize("passes", [1, 3])
async def test_a_bounded_loop_runs_its_body_n_times_and_the_next_step_once(passes):
    again = GoToStep("again", lambda data: "body" if data["n"] < passes else "done")
    pipeline = Pipeline([Mark("body"), again, Mark("done")], state_type=FlowState)
    result = await pipeline.invoke({})
    assert result["trail"] == ["body"] * passes + ["done"]
    assert not [edge for edge in pipeline.graph.edges if edge[0] == "again"]


async def test_the_step_after_a_jump_does_not_run_beside_its_target():
    pipeline = Pipeline([Mark("a"), GoToStep("skip", Val("c")), Mark("b"), Mark("c")], state_type=FlowState)
    assert (await pipeline.invoke({}))["trail"] == ["a", "c"]


@pytest.mark.parametrize("place", ["top", "branch"])
async def test_a_go_to_whose_handler_recovers_goes_on_to_the_next_step(place):
    broken = GoToStep("jump", Val("nowhere"), error_handler=KeepStepErrorHandler())
    step = broken if place == "top" else ConditionalStep("R", {"a": [Mark("in"), broken]}, lambda data: "a")
    pipeline = Pipeline([Mark("a"), step, Mark("b")], state_type=FlowState)
    trail = ["a", "b"] if place == "top" else ["a", "in", "b"]
    assert (await pipeline.invoke({}))["trail"] == trail
    assert (await pipeline.invoke({"n": 5}))["n"] == 5 + len(trail)


@pytest.mark.parametrize(
    "target, state, context, picked, trail",
    [
        (Val("right"), {}, None, "right", ["right"]),
        ("dest", {"dest": "left"}, None, "left", ["left", "right"]),
        ("dest", {}, {"dest": "right"}, "right", ["right"]),
        ("dest", {"dest": "left"}, {"dest": "right"}, "left", ["left", "right"]),
        (lambda data: "left" if data["dest"] == "l" else "right", {"dest": "l"}, None, "left", ["left", "right"]),
        (Val("END"), {}, None, "END", None),
        ("dest", {"dest": "END"}, None, "END", None),
    ],
    ids=["literal", "state-key", "context-key", "state-over-context", "callable", "end", "end-from-state"],
)
async def test_targets_jump_to_what_they_name(target, state, context, picked, trail):
    result = await pick(GoToStep("jump", target, output_state="picked"), "left", "right").invoke(state, context=context)
    assert result["picked"] == picked
    assert result.get("trail") == trail


async def test_a_callable_target_gets_its_mapped_inputs_or_the_merged_state_and_context():
    calls = []

    async def mapped(inputs):
        calls.append(inputs)
        return "left"

    def whole(inputs):
        calls.append(inputs)
        return "right"

    await pick(GoToStep("jump", mapped, input_map={"where": "dest", "who": "x", "gone": "missing"}),
               "left").invoke({"dest": "d", "x": "state"}, context={"x": "context"})
    await pick(GoToStep("jump", whole), "right").invoke({"dest": "d", "x": "state"},
                                                       context={"x": "context", "tenant": "t"})
    assert calls == [{"where": "d", "who": "state", "gone": None},
                     {"x": "state", "tenant": "t", "dest": "d"}]
    assert list(calls[1]) == ["x", "tenant", "dest"]


@pytest.mark.parametrize(
    "goto, state, context, error, message",
    [
        (GoToStep("jump", "dest"), {"n": 1}, {"user": "u"}, PipelineKeyError,
         "Missing required keys in state/config: ['dest']. Available keys: ['user', 'n']. Add the key to the "
         "state or config and retry."),
        (GoToStep("jump", "dest"), {"n": 1}, None, PipelineKeyError,
         "Missing required keys in state/config: ['dest']. Available keys: ['n']."),
        (GoToStep("jump", "dest"), {"dest": None}, {"dest": "left"}, PipelineValueError,
         "Target cannot be None. Make the target resolve to a string and retry."),
        (GoToStep("jump", Val(None)), {}, None, PipelineValueError, "Target cannot be None."),
        (GoToStep("jump", Val(3)), {}, None, PipelineValueError,
         "Target must resolve to a string. Make the target resolve to a string and retry."),
        (GoToStep("jump", Val("")), {}, None, PipelineValueError,
         "Target cannot be empty. Pass a non-empty target and retry."),
        (GoToStep("jump", lambda data: None), {}, None, PipelineValueError,
         "Target resolution must result in a string. Make the target resolve to a string and retry."),
        (GoToStep("jump", Val("END"), allow_end=False), {}, None, PipelineValueError,
         "Target 'END' is not allowed when allow_end=False. Set allow_end=True or use another target."),
        (GoToStep("jump", Val("nowhere")), {}, None, PipelineValueError,
         "Target 'nowhere' names no node of the pipeline. Valid targets: ['jump', 'left', 'END']. Use one of "
         "these and retry."),
        (GoToStep("jump", Val("end"), allow_end=False), {}, None, PipelineValueError,
         "Target 'end' names no node of the pipeline. Valid targets: ['jump', 'left']."),
        (GoToStep("jump", "dest"), {"dest": "nowhere"}, None, PipelineValueError,
         "Target 'nowhere' read from the state or context names no step of the pipeline. Valid targets: "
         "['jump', 'left', 'END']."),
    ],
    ids=["in-neither", "no-context", "state-none-shadows-context", "none", "number", "empty", "callable-none",
         "end-refused", "unknown-node", "end-case-differs", "unknown-from-state"],
)
async def test_refused_targets(goto, state, context, error, message):
    with pytest.raises(error, match=re.escape(message)):
        await pick(goto, "left").invoke(state, context=context)


@pytest.mark.parametrize("helper", ["loop__loop_condition", "__default_error_handler__"])
async def test_targets_from_data_never_name_helper_nodes(helper):
    loop = WhileDoStep("loop", Mark("body"), lambda data: False)
    pipeline = Pipeline([loop, GoToStep("jump", "dest"), Mark("left")], state_type=FlowState, fallback=Mark("fix"),
                        catch=(KeyError,))
    assert helper in pipeline.graph.nodes
    with pytest.raises(PipelineValueError, match=re.escape(
            f"Target {helper!r} read from the state or context names no step of the pipeline. Valid targets: "
            "['loop', 'body', 'jump', 'left', 'END'].")):
        await pipeline.invoke({"dest": helper})
    assert (await pipeline.invoke({"dest": "left"}))["trail"] == ["body", "left"]


async def test_a_direct_run_records_the_target_and_makes_no_jump():
    record = GoToStep("record", Val("anywhere"), output_state="picked")
    assert await record.execute_direct({}, None) == {"picked": "anywhere"}
    assert await GoToStep("quiet", Val("x")).execute_direct({}, None) is None


@pytest.mark.parametrize("output_state", [None, ""])
async def test_without_an_output_key_the_jump_writes_nothing(output_state):
    goto = GoToStep("jump", Val("left"), output_state=output_state)
    assert goto.output_state_keys == set()
    assert await pick(goto, "left").invoke({"n": 5}) == {"n": 6, "trail": ["left"]}


def test_construction():
    with pytest.raises(PipelineTypeError, match=re.escape(
            "Target must be a Val, a string, or a callable. Pass one of these and retry.")):
        GoToStep("jump", 3)
    with pytest.raises(PipelineValueError, match=re.escape("Target cannot be empty.")):
        GoToStep("jump", "")
    with pytest.raises(PipelineTypeError, match="input_map must be None, a dict, or a list"):
        GoToStep("jump", 3, input_map=5)
    goto = GoToStep("jump", "dest", {"where": "dest"}, "picked", False)
    assert (goto.target, goto.input_map, goto.output_state, goto.allow_end) == ("dest", {"where": "dest"}, "picked", False)
    assert goto.output_state_keys == {"picked"}
    assert goto.input_state_keys is None


def test_wiring_adds_one_edge_per_endpoint_and_no_edge_out():
    graph = StateGraph(FlowState)
    for name in ("a", "b", "c"):
        graph.add_node(name, lambda state: {})
    own = RetryConfig(max_retries=2)
    goto = GoToStep("jump", Val("a"), retry_config=own)
    assert goto.add_to_graph(graph, ["a", "b", "c"]) == ["jump__goto_exit"]
    assert graph.edges == {("a", "jump"), ("b", "jump"), ("c", "jump")}  # the exit is entered by a jump only
    assert graph.nodes["jump"].retry_policy is goto.retry_policy
    given = GoToStep("first", Val("a"))
    policy = goto.retry_policy
    assert given.add_to_graph(graph, [START], policy) == ["first__goto_exit"]
    assert ("__start__", "first") in graph.edges and graph.nodes["first"].retry_policy is policy


def named_function(data):
    return "x"


class NoName:
    def __call__(self, data):
        return "x"


@pytest.mark.parametrize(
    "target, indent, line",
    [
        (Val("next"), 0, "jump[jump] --> |goto| next\n"),
        (Val(7), 4, "    jump[jump] --> |goto| 7\n"),
        (Val("a b"), 0, 'jump[jump] --> |goto| node__a_20b["a b"]\n'),
        ("dest", 0, 'jump[jump] --> |goto| node___24_7bdest_7d["${dest}"]\n'),
        (named_function, -2,
         'jump[jump] --> |goto| node__compute_28named_5ffunction_29["compute(named_function)"]\n'),
        (NoName(), 0, 'jump[jump] --> |goto| node__compute_28callable_29["compute(callable)"]\n'),
    ],
)
def test_diagram_line(target, indent, line):
    assert GoToStep("jump", target).get_mermaid_diagram(indent) == line


def test_a_name_that_is_no_mermaid_id_is_drawn_as_a_label():
    assert GoToStep('say "hi"', Val("end")).get_mermaid_diagram() == (
        'node__say_20_22hi_22["say #quot;hi#quot;"] --> |goto| node__end["end"]\n')


async def test_exclusions_match_the_name_exactly():
    goto = GoToStep("jump", Val("right"))
    pipeline = pick(goto, "left", "right")
    goto.apply_exclusions(ExclusionSet.from_list(["outer.jump"]))
    assert not goto.is_excluded
    pipeline.exclusions.exclude("jump")
    assert goto.is_excluded and "jump" not in pipeline.graph.nodes
    assert (await pipeline.invoke({}))["trail"] == ["left", "right"]
    pipeline.exclusions.include("jump")
    assert not goto.is_excluded
    assert (await pipeline.invoke({}))["trail"] == ["right"]


@pytest.mark.parametrize(
    "inner_steps, trail",
    [
        ([Mark("a"), GoToStep("skip", Val("c")), Mark("b"), Mark("c")], ["a", "c"]),
        ([WhileDoStep("loop", Mark("a"), lambda data: data["n"] < 2)], ["a", "a"]),
    ],
    ids=["goto", "while-do"],
)
async def test_a_nested_pipeline_with_jumps_runs_its_own_graph(inner_steps, trail):
    inner = Pipeline(inner_steps, state_type=FlowState, name="inner")
    outer = Pipeline([SubgraphStep("nested", inner, output_state_map={"trail": "trail"})], state_type=FlowState)
    assert inner._supports_subgraph_fast_path() is False
    assert (await outer.invoke({}))["trail"] == trail
