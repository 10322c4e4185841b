"""Where a step may stand: one step object in one place of a graph, and jumps only where the graph routes."""

import pytest

from flow_steps import FlowState, Mark
from vorl_pipeline.exceptions import PipelineValueError
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps.conditional_step import ConditionalStep
from vorl_pipeline.steps.goto_step import GoToStep
from vorl_pipeline.steps.parallel_step import ParallelStep
from vorl_pipeline.steps.subgraph_step import SubgraphStep
from vorl_pipeline.steps.try_catch_step import TryCatchStep
from vorl_pipeline.steps.while_do_step import WhileDoStep
from vorl_pipeline.types import Val


def always(key):
    return lambda data: key


def before_and_in_a_branch(shared):
    return [shared, ConditionalStep("R", {"a": shared, "b": Mark("B")}, always("a")), Mark("C")]


def in_two_branch_lists(shared):
    return [ConditionalStep("R", {"a": [shared, Mark("X")], "b": [shared, Mark("Y")]}, always("a")), Mark("C")]


def before_and_in_a_loop_body(shared):
    return [shared, WhileDoStep("loop", [shared, Mark("b")], lambda data: data["n"] < 3), Mark("C")]


def in_two_expanded_branches(shared):
    return [ParallelStep("P", [[shared], [Mark("X"), shared]], squash=False), Mark("C")]


def a_loop_in_two_expanded_branches(_):
    loop = WhileDoStep("W", [Mark("A")], lambda data: False)
    return [ParallelStep("P", [[loop], [Mark("X"), loop]], squash=False)]


@pytest.mark.parametrize(
    "layout, named",
    [
        (before_and_in_a_branch, "S"),
        (in_two_branch_lists, "S"),
        (before_and_in_a_loop_body, "S"),
        (in_two_expanded_branches, "S"),
        (a_loop_in_two_expanded_branches, "W"),
    ],
)
async def test_a_step_object_in_two_graph_places_is_refused_before_it_runs(layout, named):
    shared = Mark("S")
    message = (f"^Step '{named}' stands in two places of the pipeline. A step object can stand in one place only; "
               "give each place a step of its own")
    with pytest.raises(PipelineValueError, match=message):
        Pipeline(layout(shared), state_type=FlowState)
    pipeline = Pipeline([Mark("first")], state_type=FlowState)
    for step in layout(shared):
        pipeline.add_step(step)
    for _ in range(2):  # a refused walk is not recorded as passed
        with pytest.raises(PipelineValueError, match=message):
            await pipeline.invoke({"n": 0})
    assert shared.seen == []


@pytest.mark.parametrize(
    "layout, trail",
    [
        (lambda s: [ConditionalStep("R", {"a": s, "b": s}, always("b")), Mark("C")], ["S", "C"]),
        (lambda s: [s, ParallelStep("P", [[s], [s]], squash=True)], ["S", "S"]),
        (lambda s: [s, TryCatchStep("T", [s])], ["S", "S"]),
        (lambda s: [s, SubgraphStep("G", Pipeline([s], state_type=FlowState))], ["S", "S"]),
    ],
    ids=["one_branch_under_two_keys", "squashed_branches", "try_body", "nested_pipeline"],
)
async def test_a_step_shared_with_inline_runs_or_a_nested_pipeline_is_accepted(layout, trail):
    result = await Pipeline(layout(Mark("S")), state_type=FlowState).invoke({"n": 0})
    assert result["trail"] == trail


def a_loop():
    return WhileDoStep("W", [Mark("A")], lambda data: data["n"] < 2)


def a_jump():
    return GoToStep("G", Val("C"))


@pytest.mark.parametrize(
    "layout, named, holder",
    [
        (lambda: [TryCatchStep("T", [a_loop()], fallback=Mark("F")), Mark("C")], "W", "T"),
        (lambda: [TryCatchStep("T", [Mark("B"), a_jump()]), Mark("D"), Mark("C")], "G", "T"),
        (lambda: [ParallelStep("P", [[a_loop()], [Mark("B")]], squash=True)], "W", "P"),
        (lambda: [TryCatchStep("T", [ConditionalStep("R", {"a": a_loop()}, always("a"))])], "W", "T"),
    ],
    ids=["loop_in_try_body", "jump_in_try_body", "loop_in_squashed_branch", "loop_in_branch_in_try_body"],
)
async def test_a_step_that_routes_by_jumps_is_refused_where_its_steps_run_inline(layout, named, holder):
    with pytest.raises(PipelineValueError, match=(
            f"^Step '{named}' \\(\\w+\\) moves the run by graph jumps, but '{holder}' runs its steps inside its own "
            f"node, where no jump can happen. Place the step outside '{holder}', or inside a nested pipeline")):
        await Pipeline(layout(), state_type=FlowState).invoke({"n": 0})


async def test_a_loop_in_a_nested_pipeline_inside_a_try_body_runs():
    nested = Pipeline([a_loop()], state_type=FlowState)
    pipeline = Pipeline([TryCatchStep("T", [SubgraphStep("G", nested)]), Mark("C")], state_type=FlowState)
    assert (await pipeline.invoke({"n": 0}))["trail"] == ["A", "A", "C"]
