"""The guard step: a conditional step that goes on only when its condition holds."""

import logging

import pytest

from vorl_pipeline.exceptions import PipelineTypeError
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps.conditional_step import DEFAULT_BRANCH, ConditionalStep
from vorl_pipeline.steps.guard_step import GuardStep
from vorl_pipeline.steps.terminator_step import TerminatorStep

from branching_fixtures import Mark, RouteState, runtime


class Finish(TerminatorStep):
    """A terminator of the caller's own."""


def holds(data):
    return data.get("answer")


def failure_list_of(failure_branch):
    return GuardStep("G", holds, Mark("ok"), failure_branch).branches["failure"]


def names(steps):
    return [step.name for step in steps]


@pytest.mark.parametrize(
    "failure_branch, expected",
    [
        (lambda: None, ["G_terminator"]),
        (lambda: Mark("sorry"), ["sorry", "G_terminator"]),
        (lambda: TerminatorStep("stop"), ["stop"]),
        (lambda: [Mark("sorry"), Finish("mine")], ["sorry", "mine"]),
        (lambda: [Mark("sorry")], ["sorry", "G_terminator"]),
        (lambda: [], ["G_terminator"]),
    ],
    ids=["none", "single-step", "single-terminator", "ends-in-terminator-subtype", "list", "empty-list"],
)
def test_the_failure_list_always_ends_in_a_terminator(failure_branch, expected):
    failure = failure_list_of(failure_branch())
    assert names(failure) == expected
    assert isinstance(failure[-1], TerminatorStep)


def test_the_callers_failure_list_is_copied_not_extended():
    given = [Mark("sorry")]
    first = GuardStep("first", holds, Mark("ok"), given)
    second = GuardStep("second", holds, Mark("ok"), given)
    assert names(given) == ["sorry"]
    assert names(first.branches["failure"]) == ["sorry", "first_terminator"]
    assert names(second.branches["failure"]) == ["sorry", "second_terminator"]
    assert first.branches["failure"][0] is given[0]


@pytest.mark.parametrize("failure_branch", [["text"], [Mark("sorry"), 3]], ids=["non-step", "mixed"])
def test_a_failure_list_holding_anything_but_steps_is_refused(failure_branch):
    with pytest.raises(PipelineTypeError, match=(
            "GuardStep failure_branch must contain only pipeline step instances. Pass only pipeline steps and "
            "retry.")):
        GuardStep("G", holds, Mark("ok"), failure_branch)


def test_branches_and_settings():
    success = Mark("ok")
    guard = GuardStep("G", holds, success, output_state="picked", input_map={"answer": "other"})
    assert list(guard.branches) == ["success", "failure", DEFAULT_BRANCH]
    assert guard.branches["success"] is success
    assert guard.branches["failure"] is guard.branches[DEFAULT_BRANCH]
    assert isinstance(guard, ConditionalStep)
    assert (guard.output_state, guard.input_map, guard.evaluate_concurrently) == ("picked", {"answer": "other"}, False)
    assert guard.condition == [holds]


@pytest.mark.parametrize(
    "results, route",
    [
        ([True, "TRUE", "no", 1, [0]], "success"),
        (["false"], "failure"),
        ([True, "False"], "failure"),
        ([], "success"),
        ([True, None], "failure"),
        ([False], "failure"),
        ([0], "failure"),
        ([""], "failure"),
        ([[]], "failure"),
    ],
)
def test_the_guard_aggregator(results, route):
    assert GuardStep("G", holds, Mark("ok")).condition_aggregator(results) == route


@pytest.mark.parametrize(
    "answer, ran, last",
    [("yes", ["ok", "after"], "after"), ("", ["sorry"], "sorry")],
    ids=["holds", "fails"],
)
async def test_a_failing_guard_ends_the_run_at_its_terminator(answer, ran, last):
    record = []
    guard = GuardStep("G", holds, Mark("ok", record), Mark("sorry", record), output_state="picked")
    pipeline = Pipeline([guard, Mark("after", record)], state_type=RouteState)
    result = await pipeline.invoke({"answer": answer})
    assert record == ran
    assert result["last"] == last
    assert result["picked"] == ("success" if answer else "failure")


async def test_a_condition_that_raises_leads_into_the_failure_branch(caplog):
    caplog.set_level(logging.WARNING)
    record = []

    def broken(data):
        raise RuntimeError("condition broke")

    pipeline = Pipeline([GuardStep("G", broken, Mark("ok", record), Mark("sorry", record)), Mark("after", record)],
                        state_type=RouteState)
    await pipeline.invoke({})
    assert record == ["sorry"]
    assert any("condition broke" in r.getMessage() for r in caplog.records if r.name == "G")


async def test_run_directly_the_failure_branch_runs_and_the_guard_reports_the_route():
    record = []
    guard = GuardStep("G", holds, Mark("ok", record), [Mark("sorry", record)], output_state="picked")
    assert await guard.execute_direct({"answer": None}, runtime()) == {"picked": "failure", "last": "sorry"}
    assert await guard.execute_direct({"answer": 1}, runtime()) == {"picked": "success", "last": "ok"}
    assert record == ["sorry", "ok"]


def test_ensure_terminator_is_called_through_the_instance():
    class Strict(GuardStep):
        def _ensure_terminator(self, name, branch):
            return [TerminatorStep(f"{name}_end")]

    assert names(Strict("S", holds, Mark("ok")).branches["failure"]) == ["S_end"]
