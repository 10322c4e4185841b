"""A branch that is not a step, or a list of steps, is refused where it is given, naming the step and the branch."""

import re

import pytest

from vorl_pipeline.exceptions import PipelineTypeError
from vorl_pipeline.pipeline.composer import Composer
from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps import ConditionalStep, GuardStep, ParallelStep, guard, if_else, no_op, parallel, switch, toggle


def always(data):
    return True


def pick(data):
    return "k"


def composer():
    return Composer(Pipeline([]))


# Where a branch is given: a maker of the step (or builder call) taking the branch, and the owner and branch the
# refusal names. "none ok" marks places where None means "no branch" and is accepted.
PLACES = {
    "ConditionalStep": (lambda b: ConditionalStep("route", {"k": b}, pick), "ConditionalStep 'route' branch 'k'"),
    "GuardStep": (lambda b: GuardStep("gate", always, b), "GuardStep 'gate' branch 'success'"),
    "ParallelStep list": (lambda b: ParallelStep("fan", [no_op("a"), b]), "ParallelStep 'fan' branch '1'"),
    "ParallelStep dict": (lambda b: ParallelStep("fan", {"left": b}), "ParallelStep 'fan' branch 'left'"),
    "switch": (lambda b: switch(pick, {"k": b}, name="route"), "ConditionalStep 'route' branch 'k'"),
    "if_else if": (lambda b: if_else(always, b, no_op("no"), name="choose"), "ConditionalStep 'choose' branch 'true'"),
    "if_else else": (lambda b: if_else(always, no_op("yes"), b, name="choose"),
                     "ConditionalStep 'choose' branch 'false'"),
    "guard": (lambda b: guard(always, b, name="gate"), "GuardStep 'gate' branch 'success'"),
    "toggle": (lambda b: toggle(always, b, name="flip"), "ConditionalStep 'flip' branch 'true'"),
    "parallel": (lambda b: parallel([b], name="fan"), "ParallelStep 'fan' branch '0'"),
    "Composer.switch branches": (lambda b: composer().switch(pick, branches={"k": b}, name="route"),
                                 "ConditionalStep 'route' branch 'k'"),
    "Composer.parallel branches": (lambda b: composer().parallel(branches=[b], name="fan"),
                                   "ParallelStep 'fan' branch '0'"),
    "case": (lambda b: composer().switch(pick, name="route").case("k", b), "SwitchComposer 'route' branch 'k'"),
    "case, unnamed": (lambda b: composer().switch(pick).case("k", b), "SwitchComposer branch 'k'"),
    "fork": (lambda b: composer().parallel(name="fan").fork(no_op("a")).fork(b), "ParallelComposer 'fan' branch '1'"),
}
# Builder calls where None leaves the branch unset, as before the call.
SETTERS = {
    "Composer.switch default": (lambda b: composer().switch(pick, branches={"k": no_op("a")}, default=b, name="route"),
                                "ConditionalStep 'route' branch '__default__'"),
    "switch default": (lambda b: switch(pick, {"k": no_op("a")}, default=b, name="route"),
                       "ConditionalStep 'route' branch '__default__'"),
    "default": (lambda b: composer().switch(pick).default(b), "SwitchComposer branch '__default__'"),
    "then": (lambda b: composer().when(always).then(b), "IfElseComposer branch 'then'"),
    "otherwise": (lambda b: composer().when(always, name="choose").otherwise(b),
                  "IfElseComposer 'choose' branch 'otherwise'"),
    "on_success": (lambda b: composer().guard(always).on_success(b), "GuardComposer branch 'on_success'"),
    "on_failure": (lambda b: composer().guard(always).on_failure(b), "GuardComposer branch 'on_failure'"),
    "toggle then": (lambda b: composer().toggle(always).then(b), "ToggleComposer branch 'then'"),
}

WHOLE = "must be a pipeline step or a list of pipeline steps"
NOT_BRANCHES = {
    "text": ("not a step", WHOLE, "'not a step'"),
    "number": (42, WHOLE, "42"),
    "tuple of steps": ((no_op("t"),), WHOLE, "a tuple object"),
    "step class": (ConditionalStep, WHOLE, "the class ConditionalStep"),
    "list holding text": ([no_op("first"), "x"], "item 1 must be a pipeline step", "'x'"),
    "nested list": ([[no_op("inner")]], "item 0 must be a pipeline step", "a list object"),
}


def expected_message(where, fault, shown):
    expected = "a pipeline step or a list of pipeline steps" if fault == WHOLE else "a pipeline step"
    return f"{where} {fault}, not {shown}. Pass {expected} and retry."


@pytest.mark.parametrize("given", NOT_BRANCHES.values(), ids=NOT_BRANCHES.keys())
@pytest.mark.parametrize("place", [*PLACES, *SETTERS])
def test_a_branch_that_is_not_a_step_is_refused_where_it_is_given(place, given):
    make, where = {**PLACES, **SETTERS}[place]
    value, fault, shown = given
    with pytest.raises(PipelineTypeError, match=f"^{re.escape(expected_message(where, fault, shown))}$"):
        make(value)


@pytest.mark.parametrize("place", PLACES)
def test_none_is_no_branch(place):
    make, where = PLACES[place]
    with pytest.raises(PipelineTypeError, match=f"^{re.escape(expected_message(where, WHOLE, 'None'))}$"):
        make(None)


@pytest.mark.parametrize("place", SETTERS)
def test_none_given_to_a_setter_leaves_the_branch_unset(place):
    make, _ = SETTERS[place]
    make(None)


@pytest.mark.parametrize("place", PLACES)
@pytest.mark.parametrize("branch", [lambda: no_op("only"), lambda: [no_op("one"), no_op("two")], lambda: []],
                         ids=["step", "list", "empty list"])
def test_steps_and_lists_of_steps_are_taken(place, branch):
    make, _ = PLACES[place]
    make(branch())


async def test_a_refused_builder_call_changes_nothing_and_the_builder_goes_on():
    pipeline = Pipeline([], name="p")
    builder = Composer(pipeline).switch(pick, name="route")
    with pytest.raises(PipelineTypeError):
        builder.case("k", "not a step")
    with pytest.raises(PipelineTypeError):
        builder.case("j", [no_op("j1"), None])
    builder.case("k", no_op("chosen")).end()
    assert [step.name for step in pipeline.steps] == ["route"]
    assert set(pipeline.steps[0].branches) == {"k"}

    fork = Composer(pipeline).parallel(name="fan")
    with pytest.raises(PipelineTypeError):
        fork.fork("x")
    fork.fork(no_op("left")).end()
    assert list(pipeline.steps[1].branches) == ["0"]
