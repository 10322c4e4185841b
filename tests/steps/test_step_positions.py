"""Each step family runs the same wherever it stands: at the top level, in a conditional branch, a branch list,
a try-catch body or fallback, a squashed parallel branch, a nested pipeline, and a nested pipeline in a squashed
or expanded branch; where it cannot, the pipeline refuses the structure with a coded error. The trail is a
reducer key, folded by `operator.add` or by `add_messages`."""

import pytest
from vorl_core import Component
from vorl_core.retry import RetryConfig

from vorl_pipeline.exceptions import PipelineValueError
from vorl_pipeline.pipeline.composer.composer import Composer
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps import guard, terminate
from vorl_pipeline.steps.component_step import ComponentStep
from vorl_pipeline.steps.conditional_step import ConditionalStep
from vorl_pipeline.steps.goto_step import GoToStep
from vorl_pipeline.steps.guard_step import GuardStep
from vorl_pipeline.steps.interrupt_step import InterruptStep
from vorl_pipeline.steps.map_reduce_step import MapReduceStep
from vorl_pipeline.steps.parallel_step import ParallelStep
from vorl_pipeline.steps.pipeline_step import BasePipelineStep
from vorl_pipeline.steps.subgraph_step import SubgraphStep
from vorl_pipeline.steps.terminator_step import TerminatorStep
from vorl_pipeline.steps.try_catch_step import TryCatchStep
from vorl_pipeline.steps.while_do_step import WhileDoStep
from vorl_pipeline.types import Val
from vorl_pipeline.utils.error_handling import ValidationError

from support.reducer_trails import AddedState, MessageState, names
from support.step_places import Fail


class Say(BasePipelineStep):
    """Appends its name to the trail."""

    @property
    def output_state_keys(self):
        return {"trail"}

    async def execute(self, state, runtime, config=None):
        return {"trail": [self.name]}


class Named(Component):
    async def _run(self, word: str) -> list:
        return [word]


class Invoking(Component):
    """Awaits a pipeline that asks, and returns its trail with the answer it got."""

    def __init__(self, pipeline):
        super().__init__()
        self.pipeline = pipeline

    async def _run(self, word: str) -> list:
        result = await self.pipeline.invoke({"trail": []})
        return [*names(result["trail"]), f"{word}_{result['answer']}"]


RETRY = RetryConfig(max_retries=1)


def times_said(data, name):
    return names(data.get("trail", [])).count(name)


# Each family: the steps it adds (made anew for every pipeline), and whether its steps need a checkpointer.
FAMILIES = {
    "component": lambda: [ComponentStep("c", Named(), output_state="trail", input_map={"word": Val("c")})],
    "guard": lambda: [GuardStep("g", lambda data: True, Say("g_ok"))],
    "failing_guard": lambda: [GuardStep("f", lambda data: False, Say("f_ok")), Say("f_after")],
    "terminator": lambda: [Say("x_before"), TerminatorStep("x"), Say("x_after")],
    "conditional": lambda: [ConditionalStep("r", {"a": Say("r_a"), "b": Say("r_b")}, lambda data: "b")],
    "go_to": lambda: [GoToStep("j", Val("j_to")), Say("j_skipped"), Say("j_to")],
    "while_do": lambda: [WhileDoStep("w", Say("w_body"), lambda data: times_said(data, "w_body") < 2)],
    "try_catch": lambda: [TryCatchStep("t", [Say("t_body"), Fail("t_fail")], fallback=Say("t_fallback"))],
    "fallback_terminator": lambda: [
        TryCatchStep("tx", Fail("tx_fail"), fallback=[Say("tx_1"), TerminatorStep("tx_end"), Say("tx_2")]),
        Say("tx_after"),
    ],
    "fallback_failing_guard": lambda: [
        TryCatchStep("tg", Fail("tg_fail"), fallback=[GuardStep("tg_g", lambda data: False, Say("tg_ok")), Say("tg_2")]),
        Say("tg_after"),
    ],
    "squashed": lambda: [ParallelStep("s", [Say("s_1"), [Say("s_2"), Say("s_3")]], squash=True)],
    "expanded": lambda: [ParallelStep("e", [Say("e_1"), Say("e_2")], squash=False)],
    "map_reduce": lambda: [MapReduceStep("m", "trail", lambda item: f"m_{item}", input_map={"item": "items"})],
    "subgraph": lambda state_type: [SubgraphStep("n", Pipeline([Say("n_1"), Say("n_2")], state_type=state_type))],
    # a retry policy keeps a nested pipeline off the direct path: it runs through a graph of its own
    "subgraph_graph": lambda state_type: [
        SubgraphStep("g", Pipeline([Say("g_1", retry_config=RETRY), Say("g_2")], state_type=state_type))
    ],
    "subgraph_graph_twice": lambda state_type: [
        SubgraphStep("h", Pipeline([
            Say("h_1"),
            SubgraphStep("h_in", Pipeline([Say("h_2", retry_config=RETRY)], state_type=state_type), retry_config=RETRY),
            Say("h_3"),
        ], state_type=state_type))
    ],
    "interrupt": lambda: [Say("i_before"), InterruptStep("i", resume_value_map="answer"), Say("i_after")],
    # a pipeline awaited by a component, asking inside a branch
    "invoked_pipeline": lambda state_type: [
        ComponentStep("v", Invoking(Pipeline([
            Say("v_in"),
            ConditionalStep("v_if", {"ask": InterruptStep("v_ask", resume_value_map="answer")}, lambda data: "ask"),
        ], state_type=state_type)), output_state="trail", input_map={"word": Val("v")})
    ],
}

NEEDS_STATE_TYPE = ("subgraph", "invoked_pipeline")


def family(name, state_type):
    make = FAMILIES[name]
    return make(state_type) if name.startswith(NEEDS_STATE_TYPE) else make()


def top(steps, state_type):
    return steps


def if_branch(steps, state_type):
    return [ConditionalStep("p", {"yes": steps, "no": Say("p_no")}, lambda data: "yes")]


def else_branch(steps, state_type):
    return [ConditionalStep("p", {"yes": Say("p_yes"), "no": steps}, lambda data: "no")]


def branch_list(steps, state_type):
    return [ConditionalStep("p", {"yes": [Say("p_first"), *steps, Say("p_last")]}, lambda data: "yes")]


def try_body(steps, state_type):
    return [TryCatchStep("p", steps, fallback=Say("p_caught"))]


def try_fallback(steps, state_type):
    return [TryCatchStep("p", [Say("p_body"), Fail("p_fail")], fallback=steps)]


def squashed_branch(steps, state_type):
    return [ParallelStep("p", [steps, Say("p_beside")], squash=True)]


def nested(steps, state_type):
    # The nested pipeline's input keys are the ones its steps read: a first step that reads any key takes
    # the whole state in.
    return [SubgraphStep("p", Pipeline([Say("p_in"), *steps], state_type=state_type))]


def nested_in_squashed_branch(steps, state_type):
    return [ParallelStep("p_fan", [nested(steps, state_type), Say("p_beside")], squash=True)]


def nested_in_expanded_branch(steps, state_type):
    return [ParallelStep("p_fan", [nested(steps, state_type), Say("e_beside")], squash=False)]


POSITIONS = [top, if_branch, else_branch, branch_list, try_body, try_fallback, squashed_branch, nested,
             nested_in_squashed_branch, nested_in_expanded_branch]

# What a position adds around the family's trail: (before it, after it, after it once a terminator among
# the family's steps ended the path). A terminator ends the run wherever it stands, except in a nested
# pipeline, whose own run it ends. A nested pipeline's jumps stay in its own graph, in a parallel branch too.
AROUND = {
    "branch_list": (["p_first"], ["p_last"], []),
    "try_fallback": (["p_body"], [], []),
    "squashed_branch": ([], ["p_beside"], ["p_beside"]),
    "nested": (["p_in"], [], ["after"]),
    "nested_in_squashed_branch": (["p_in"], ["p_beside"], ["p_beside", "after"]),
    "nested_in_expanded_branch": (["p_in"], ["e_beside"], ["e_beside", "after"]),
}


def placed_trail(position, top_trail):
    before, after, after_end = AROUND.get(position, ([], [], []))
    if top_trail[-1] == "after":
        return ["before", *before, *top_trail[1:-1], *after, "after"]
    return ["before", *before, *top_trail[1:], *after_end]


# Families that move the run by graph jumps cannot stand where steps run inside one node.
REFUSED = {
    ("go_to", "try_body"): (PipelineValueError, "^Step 'j' \\(GoToStep\\) moves the run by graph jumps"),
    ("go_to", "squashed_branch"): (ValidationError, "^Non-parallelizable step\\(s\\) 'j' \\(GoToStep\\)"),
    ("while_do", "try_body"): (PipelineValueError, "^Step 'w' \\(WhileDoStep\\) moves the run by graph jumps"),
    ("go_to", "try_fallback"): (PipelineValueError, "^Step 'j' \\(GoToStep\\) moves the run by graph jumps"),
    ("while_do", "try_fallback"): (PipelineValueError, "^Step 'w' \\(WhileDoStep\\) moves the run by graph jumps"),
    ("while_do", "squashed_branch"): (PipelineValueError, "^Step 'w' \\(WhileDoStep\\) moves the run by graph jumps"),
}


async def run(steps, state_type, saver, thread):
    """The trail of a run of `steps` between two marking steps, answering the interrupt it stops at."""
    pipeline = Pipeline([Say("before"), *steps, Say("after")], state_type=state_type, checkpointer=saver)
    result = await pipeline.invoke({"trail": [], "items": [1, 2]}, thread_id=thread)
    if "__interrupt__" in result:
        result = await pipeline.resume(thread, "yes")
    return names(result["trail"]), result.get("answer")


def in_order(trail):
    """The trail with the names of expanded parallel branches, which run in no fixed order, sorted."""
    return sorted(trail) if any(name.startswith("e_") for name in trail) else trail


@pytest.mark.parametrize("position", POSITIONS, ids=lambda position: position.__name__)
@pytest.mark.parametrize("name", list(FAMILIES))
@pytest.mark.parametrize("state_type", [AddedState, MessageState], ids=["operator_add", "add_messages"])
async def test_a_step_family_runs_in_each_position_as_at_the_top_level(name, position, state_type, saver):
    refused = REFUSED.get((name, position.__name__))
    if refused:
        error, message = refused
        with pytest.raises(error, match=message):
            await run(position(family(name, state_type), state_type), state_type, saver, "placed")
        return
    top_trail, answer = await run(family(name, state_type), state_type, saver, "top")
    expected = placed_trail(position.__name__, top_trail)
    trail, placed_answer = await run(position(family(name, state_type), state_type), state_type, saver, "placed")
    assert in_order(trail) == in_order(expected)
    assert placed_answer == answer


# A fallback's end of path in the places the table leaves out: a loop body that would run on forever, an
# expanded branch beside another, and a try-catch step the Composer appends with a fallback of factory steps.
FALLBACK_ENDS = {
    "terminator": (lambda: [Say("f_1"), TerminatorStep("f_end"), Say("f_2")], ["f_1"]),
    "failing_guard": (lambda: [GuardStep("f_g", lambda data: False, Say("f_ok")), Say("f_2")], []),
    "factory terminator": (lambda: [Say("f_1"), terminate(), Say("f_2")], ["f_1"]),
    "factory failing guard": (lambda: [guard(lambda data: False, Say("f_ok")), Say("f_2")], []),
}

FALLBACK_PLACES = {
    "loop body": (lambda fallback: [
        WhileDoStep("w", [Say("w_body"), TryCatchStep("t", Fail("t_fail"), fallback=fallback)], lambda data: True)
    ], ["w_body"]),
    "expanded branch": (lambda fallback: [
        ParallelStep("p", [TryCatchStep("t", Fail("t_fail"), fallback=fallback), Say("p_beside")], squash=False)
    ], ["p_beside"]),
    "composer": (lambda fallback: Composer().try_catch(Fail("t_fail"), fallback=fallback).done().steps, []),
}


@pytest.mark.parametrize("place", list(FALLBACK_PLACES))
@pytest.mark.parametrize("ending", list(FALLBACK_ENDS))
@pytest.mark.parametrize("state_type", [AddedState, MessageState], ids=["operator_add", "add_messages"])
async def test_a_fallback_that_ends_its_path_ends_the_run(place, ending, state_type, saver):
    make_fallback, ran = FALLBACK_ENDS[ending]
    place_steps, beside = FALLBACK_PLACES[place]
    trail, _ = await run(place_steps(make_fallback()), state_type, saver, "ended")
    assert sorted(trail) == sorted(["before", *beside, *ran])
