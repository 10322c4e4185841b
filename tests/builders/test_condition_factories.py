"""if_else, switch, guard and toggle: names, branch tables, condition adapters, and the routes they take."""

import re
from typing import Any, TypedDict

import pytest
from vorl_core import Component

from vorl_pipeline.exceptions import PipelineTypeError
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps._func import guard, if_else, switch, toggle
from vorl_pipeline.steps.conditional_step import DEFAULT_BRANCH, ConditionalStep
from vorl_pipeline.steps.guard_step import GuardStep
from vorl_pipeline.steps.no_op_step import NoOpStep
from vorl_pipeline.steps.state_operator_step import StateOperatorStep


class State(TypedDict, total=False):
    value: Any
    flag: Any
    path: Any
    after: Any


def mark(label):
    return StateOperatorStep(f"mark_{label}", [], "path", lambda data: label)


class Answer(Component):
    """A component condition answering a fixed value."""

    def __init__(self, answer):
        super().__init__()
        self.answer = answer

    async def _run(self, **kwargs):
        return self.answer


def answering(kind, answer):
    """A condition answering `answer`: a plain function, a coroutine function or a component."""
    if kind == "component":
        return Answer(answer)
    if kind == "async":
        async def condition(state):
            return answer

        return condition
    return lambda state: answer


async def path_of(step, state):
    after = StateOperatorStep("after", [], "after", lambda data: "done")
    result = await Pipeline([step, after], state_type=State).invoke(state)
    return result.get("path"), result.get("after")


def is_ready(state):
    return True


@pytest.mark.parametrize(
    "build, cls, pattern",
    [
        (lambda: if_else(lambda s: True, mark("a"), mark("b")), ConditionalStep, r"IfElse_<lambda>__[a-z0-9]{6}"),
        (lambda: if_else(is_ready, mark("a"), mark("b")), ConditionalStep, r"IfElse_is_ready__[a-z0-9]{6}"),
        (lambda: if_else(Answer("true"), mark("a"), mark("b")), ConditionalStep, r"IfElse_condition__[a-z0-9]{6}"),
        (lambda: switch(is_ready, {"a": mark("a")}), ConditionalStep, r"Switch_is_ready__[a-z0-9]{6}"),
        (lambda: guard(is_ready, mark("a")), GuardStep, r"Guard_is_ready__[a-z0-9]{6}"),
        (lambda: toggle("flag", mark("a")), ConditionalStep, r"Toggle__[a-z0-9]{6}"),
        (lambda: if_else(is_ready, mark("a"), mark("b"), name=""), ConditionalStep, r""),
    ],
    ids=["if_else-lambda", "if_else-named", "if_else-component", "switch", "guard", "toggle", "empty-name"],
)
def test_condition_factories_build_and_name_their_step(build, cls, pattern):
    step = build()
    assert type(step) is cls and re.fullmatch(pattern, step.name)


def test_if_else_branch_table_holds_true_false_and_default():
    yes, no = mark("a"), mark("b")
    step = if_else(is_ready, yes, no)
    assert list(step.branches) == ["true", "false", DEFAULT_BRANCH]
    assert step.branches["false"] is step.branches[DEFAULT_BRANCH]


@pytest.mark.parametrize(
    "answer, expected",
    [(True, "a"), ("True", "a"), ("TRUE", "a"), (False, "b"), ("False", "b"), (1, "b"), ("yes", "b"), (None, "b")],
)
@pytest.mark.parametrize("kind", ["sync", "async", "component"])
async def test_if_else_reads_booleans_and_their_texts_in_any_case(kind, answer, expected):
    condition = answering(kind, answer)
    assert await path_of(if_else(condition, mark("a"), mark("b")), {}) == (expected, "done")


@pytest.mark.parametrize("condition", ["flag", 3], ids=["text", "number"])
@pytest.mark.parametrize("factory", [if_else, guard])
def test_if_else_and_guard_refuse_a_condition_they_cannot_call(factory, condition):
    branches = (mark("a"), mark("b")) if factory is if_else else (mark("a"),)
    with pytest.raises(PipelineTypeError, match="All conditions must be either Component or Callable"):
        factory(condition, *branches)


async def test_switch_routes_by_key_and_leaves_the_callers_table_alone():
    branches = {"a": mark("a")}
    step = switch(lambda state: state["value"], branches, default=mark("other"))
    assert branches == {"a": branches["a"]}
    assert list(step.branches) == ["a", DEFAULT_BRANCH]
    assert await path_of(step, {"value": "a"}) == ("a", "done")
    step = switch(lambda state: state["value"], {"a": mark("a")}, default=mark("other"))
    assert await path_of(step, {"value": "zzz"}) == ("other", "done")


@pytest.mark.parametrize(
    "answer, passes",
    [(True, True), ([], False), ("false", False), ("FALSE", False), ("true", True), ("no", True)],
)
@pytest.mark.parametrize("kind", ["sync", "async", "component"])
async def test_guard_reads_true_false_texts_as_booleans(kind, answer, passes):
    condition = answering(kind, answer)
    failure = mark("failed")
    result = await path_of(guard(condition, mark("ok"), failure), {})
    assert result == (("ok", "done") if passes else ("failed", None))


@pytest.mark.parametrize(
    "state, expected",
    [({"flag": 0}, None), ({"flag": "on"}, "a"), ({}, None)],
    ids=["false-value", "true-value", "absent"],
)
async def test_toggle_over_a_key_runs_its_branch_only_when_the_key_holds(state, expected):
    step = toggle("flag", mark("a"), name="feature")
    assert isinstance(step.branches["false"], NoOpStep) and step.branches["false"].name == "NoOp_feature"
    assert await path_of(step, state) == (expected, "done")


async def test_toggle_reads_a_callables_text_answer():
    assert await path_of(toggle(lambda state: "TRUE", mark("a")), {}) == ("a", "done")
